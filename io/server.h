#pragma once

// The listening end of one listen endpoint: accepts for as long as it lives and hands every accepted socket to
// its owner; owns the discovery responder when the descriptor asks for one.

#include <boost/asio/ts/netfwd.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "io/detail/endpoint_variant.h"
#include "io/detail/server_descriptor.h"
#include "io/detail/stream_socket_variant.h"

namespace io {

class server : boost::noncopyable {
 public:
  using callback_type = boost::function<void(stream_socket_variant&)>;

  template <typename S, typename D>
  class impl;

  // Listening on return (not accepting yet), with the responder answering when the descriptor has a discovery
  // part. Socket, bind, listen and responder failures throw boost::system::system_error. Listening sockets always
  // reuse addresses here (on Linux that only allows a rebind over TIME_WAIT), so reuse_address changes nothing.
  static boost::shared_ptr<server> create(boost::asio::io_context& loop, const server_descriptor_variant& descriptor,
                                          bool reuse_address);

  // Starts accepting; every accepted socket reaches callback on an I/O thread. An empty callback is a BUG.
  virtual void start(callback_type callback) = 0;
  virtual std::uint64_t accepted_connections() const = 0;
  // The responder's counters, 0 without one.
  virtual std::uint64_t discovery_bytes_sent() const = 0;
  virtual std::uint64_t discovery_bytes_received() const = 0;
  // Where the acceptor is bound, with the port the system chose when the descriptor asked for port 0.
  virtual stream_endpoint_variant local_endpoint() const = 0;

  // Closes the listening socket; the pending accept then reaches no one.
  virtual ~server() = default;
};

}  // namespace io
