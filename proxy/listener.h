#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "io/detail/stream_socket_variant.h"
#include "io/proto/text_protocol_layer_options.h"
#include "io/server.h"
#include "io/splice_pipe_pool.h"
#include "proxy/config.h"
#include "proxy/ping_schedule.h"

namespace cache {
class cache_t;
}
class proxy_connection_t;

// One listen element: accepts agents on its endpoint and joins each to a new server link, handing out the forward
// targets in turn. Its list is the only long-lived owner of its connections; they go with it.
class listener_t : public boost::enable_shared_from_this<listener_t>, boost::noncopyable {
 public:
  // Listening on return, not accepting yet. Endpoint failures throw. pipes: the splice pipes of its pairs, shared with
  // other listeners; a pool of its own when empty.
  listener_t(boost::asio::io_context& io_service, const config_t::listen_t& listen,
             const boost::shared_ptr<cache::cache_t>& cache,
             const boost::shared_ptr<io::splice_pipe_pool>& pipes = boost::shared_ptr<io::splice_pipe_pool>());
  ~listener_t();

  void start_accept();
  // Any thread: every connection ends on its strand, where it goes too; what was stopped, to wait for. The listener
  // keeps no connection afterwards, and those it accepts later go the same way when it is destroyed.
  std::vector<boost::weak_ptr<proxy_connection_t>> stop();

  // A connection whose link ended leaves the list; the caller holds it, so it is not destroyed under the lock.
  void remove(const boost::shared_ptr<proxy_connection_t>& connection);

  std::size_t connection_count() const;
  // Shared by the splice relays of this listener's pairs, and maybe of other listeners'.
  const boost::shared_ptr<io::splice_pipe_pool>& pipe_pool() const { return pipe_pool_; }
  // The keep-alive moments of this listener's agent links: one timer for all of them.
  const boost::shared_ptr<cln_side::ping_schedule_t>& ping_schedule() const { return ping_schedule_; }
  io::stream_endpoint_variant local_endpoint() const;
  // Before start_accept: what the stacks of the pairs accepted from then on take (a budget of their own, shorter
  // times); the defaults otherwise.
  void set_layer_options(const io::proto::text_protocol_layer_options& options) { layer_options_ = options; }

 private:
  void on_accept(io::stream_socket_variant& socket);

  boost::asio::io_context& io_service_;
  const boost::shared_ptr<io::server> server_;
  const boost::shared_ptr<cache::cache_t> cache_;
  const boost::shared_ptr<io::splice_pipe_pool> pipe_pool_;
  const boost::shared_ptr<cln_side::ping_schedule_t> ping_schedule_;
  // Guards listen_'s forward ring, connections_ and their slots; held for the ring step and the list operations only.
  mutable std::mutex connections_mutex_;
  config_t::listen_t listen_;
  io::proto::text_protocol_layer_options layer_options_;
  // Each connection knows its slot, so it leaves in constant time; a node per connection would cost more than the
  // slot does.
  std::vector<boost::shared_ptr<proxy_connection_t>> connections_;
};
