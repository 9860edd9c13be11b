#pragma once

// The proxy in this process as the program runs it: a pool of 2 I/O threads, the update cache on a repository and
// one listener, forwarding to a fake server that the bench plays on loopback. Its pairs are authorised and framed,
// and both of their peers are the bench's blocking sockets.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "bench/stall_wire.h"
#include "io/pool.h"

namespace cache {
class cache_t;
}
class listener_t;

namespace bench {

// An agent and the server link the proxy opened for it.
struct stall_pair : boost::noncopyable {
  explicit stall_pair(boost::asio::io_context& io) : agent(io), server(io) {}
  stall_peer agent;
  stall_peer server;
};

class stall_proxy : boost::noncopyable {
 public:
  // The cache scans root before this returns; its clean timer fires clean_period later, and then every period.
  stall_proxy(const boost::filesystem::path& root, std::chrono::seconds clean_period);
  // Stops the listener, the cache and the pool; whatever still uses the pairs must have stopped before.
  ~stall_proxy();

  // A new agent through the listener, its server link accepted and both authorised ("PROTOCOL 3 0 NONE", then
  // "AUTHORIZE OK"); throws when the proxy does not relay the handshake within a few seconds.
  stall_pair& join();

 private:
  boost::asio::io_context sockets_;
  boost::asio::ip::tcp::acceptor servers_;
  std::vector<std::unique_ptr<stall_pair>> pairs_;
  io::pool pool_;
  boost::shared_ptr<cache::cache_t> cache_;
  boost::shared_ptr<listener_t> listener_;
};

}  // namespace bench
