#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <string>

#include "io/detail/endpoint_variant.h"
#include "io/detail/stream_socket_variant.h"
#include "io/request_queue.h"
#include "io/strand.h"
#include "io/transport_layer_events.h"
#include "io/transport_layer_options.h"

namespace io {

// The lowest layer of a connection stack: one logical stream link that holds at most one connection at a time,
// made by connecting to a tcp, spx or nbs endpoint or by taking over an accepted socket. It reports upward on its
// strand, writes whole request queues, and never raises an event while its lock is held.
class transport_layer : public boost::enable_shared_from_this<transport_layer>, boost::noncopyable {
 public:
  class impl_iface;
  template <typename P>
  class impl;

  typedef io::strand_ptr strand_ptr;

  static boost::shared_ptr<transport_layer> create(boost::asio::io_service& io_service,
                                                   const transport_layer_options& options);
  ~transport_layer();

  // Each connection copies the sink when it is made, so it must be set before the first attach or connect.
  void set_events(const boost::weak_ptr<transport_layer_events>& sink);

  // Takes over an accepted, connected socket; reads start at once and no on_connected follows. Throws
  // boost::system::system_error when the peer's address cannot be read; the socket then stays held, unread,
  // until the next connect, attach or disconnect.
  void attach(const stream_socket_variant& socket);
  // Replaces the current connection and starts an asynchronous connect; its outcome comes as on_connected.
  void connect(const stream_endpoint_variant& endpoint);
  // Writes the whole queue; done follows a successful write only. Without a connection the requests are
  // dropped unsent at once. Writes are not ordered here: the caller keeps at most one in flight.
  void send(request_queue data, boost::function<void()> done);
  // Drops the current connection; on_disconnected is posted when it was up.
  void disconnect();

  // The current connection's endpoint text, or "<unbounded>".
  std::string name() const;
  // Applies to the current connection (on its strand) and to the ones made later; +infinity switches it off.
  void set_idle_timeout(const boost::posix_time::time_duration& timeout);
  // Work posted here runs serialised with this layer's connect, arrival and disconnection events.
  strand_ptr strand() const { return strand_; }

 private:
  transport_layer(boost::asio::io_service& io_service, const transport_layer_options& options);

  struct attach_visitor;
  struct connect_visitor;

  // With mutex_ held.
  template <typename P>
  boost::shared_ptr<impl<P>> make_impl();
  // A connection's own failure drops it only while it is still the current one, never its successor.
  void disconnect_connection(const impl_iface* connection);

  boost::asio::io_service& io_service_;
  strand_ptr strand_;
  transport_layer_options options_;
  // Made with the first connection and shared by every later one.
  boost::shared_ptr<char[]> read_buffer_;
  boost::shared_ptr<impl_iface> current_;
  mutable boost::mutex mutex_;
  boost::weak_ptr<transport_layer_events> events_sink_;
};

}  // namespace io
