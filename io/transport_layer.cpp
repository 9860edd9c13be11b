/*
 * Turns attach and connect requests into a connection object of the socket's or endpoint's
 * protocol, chosen by visiting the variant, and keeps it as the current one. Making a new
 * connection retires and releases the previous one. Calls that act on a connection go to the
 * current one when there is one. Without one they fall back: a send is dropped with done(false),
 * and the name reads "<unbounded>". The paused state and the idle timeout are also stored on the
 * layer, so that later connections are made with them.
 */
#include "io/transport_layer.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>
#include <cstdint>
#include <limits>
#include <utility>

#include "io/detail/weak_binder.h"
#include "io/transport_connection.h"
#include "kern/exception.h"

namespace io {

using detail::make_weak_binder;

struct transport_layer::attach_visitor : boost::static_visitor<> {
  transport_layer& layer;
  shared_text_t& name;
  attach_visitor(transport_layer& to, shared_text_t& named) : layer(to), name(named) {}

  // P is the protocol of the socket the variant holds, so each socket kind yields the connection
  // class of its own protocol.
  template <typename P>
  void operator()(boost::shared_ptr<stream_socket_t<P>>& socket) const {
    // The name is moved into the connection; an empty one makes the connection build its own from
    // the peer's address.
    layer.make_impl<P>()->attach(std::move(socket), std::move(name));
  }
};

struct transport_layer::connect_visitor : boost::static_visitor<> {
  transport_layer& layer;
  explicit connect_visitor(transport_layer& to) : layer(to) {}

  template <typename Endpoint>
  void operator()(const Endpoint& endpoint) const {
    // The endpoint's protocol_type picks the connection class, matching what attach_visitor does
    // for sockets.
    layer.make_impl<typename Endpoint::protocol_type>()->connect(endpoint);
  }
};

boost::shared_ptr<transport_layer> transport_layer::create(boost::asio::io_context& io_service,
                                                           const transport_layer_options& options,
                                                           const strand_ptr& strand) {
  // A read of zero bytes completes at once with nothing, over and over.
  if (options.read_buffer_size == 0) THROW_BUG("transport read buffer size cannot be 0");
  // The layer reaches its loop through the strand.
  if (strand && &strand->get_inner_executor().context() != &io_service)
    THROW_BUG("transport strand runs on another loop");
  // make_key's constructor is private to the class, so only create can reach this constructor.
  return boost::make_shared<transport_layer>(make_key(), io_service, options, strand);
}

transport_layer::transport_layer(make_key, boost::asio::io_context& io_service, const transport_layer_options& options,
                                 const strand_ptr& strand)
    : strand_(strand ? strand : make_strand(io_service)),
      idle_timeout_(options.idle_timeout),
      sendfile_(options.sendfile),
      read_window_(options.read_window),
      read_buffer_size_(static_cast<std::uint32_t>(
          std::min<std::size_t>(options.read_buffer_size, std::numeric_limits<std::uint32_t>::max()))),
      half_close_(options.half_close) {}

transport_layer::~transport_layer() = default;

void transport_layer::set_events(const boost::weak_ptr<transport_layer_events>& sink) {
  events_sink_ = sink;
}

void transport_layer::hand_over_events(const boost::weak_ptr<transport_layer_events>& sink) {
  events_sink_ = sink;
  if (current_) current_->set_events(sink);
}

template <typename P>
boost::shared_ptr<transport_layer::impl<P>> transport_layer::make_impl() {
  // The new connection is built before the old one is dropped, so a throwing construction leaves
  // the current connection in place.
  auto connection = boost::make_shared<impl<P>>(shared_from_this());
  drop_current();
  current_ = connection;
  // Cleared after drop_current, which sets it whenever an old connection was let go.
  connection_gone_ = false;
  return connection;
}

void transport_layer::drop_current() {
  if (!current_) return;
  connection_gone_ = true;
  // Retired before the last reference here goes, so any handler still holding it reads no more and
  // drops later sends.
  current_->retire();
  // Torn down here unless one of its handlers still runs; its teardown only posts.
  current_.reset();
}

void transport_layer::attach(stream_socket_variant socket, shared_text_t name) {
  boost::apply_visitor(attach_visitor(*this, name), socket);
}

void transport_layer::connect(const stream_endpoint_variant& endpoint) {
  boost::apply_visitor(connect_visitor(*this), endpoint);
}

void transport_layer::send(request_queue&& data, send_done_type done) {
  IO_ON_STRAND(*strand_);
  // Counted even when no connection takes the send and it is dropped.
  ++sends_;
  if (current_)
    current_->send(std::move(data), std::move(done));
  else
    drop_unsent(std::move(data), done);
}

void transport_layer::drop_unsent(request_queue&& data, const send_done_type& done) {
  data.clear();
  // A null done is allowed; the queue is released all the same.
  if (done) done(false);
}

void transport_layer::disconnect() {
  IO_ON_STRAND(*strand_);
  drop_current();
}

void transport_layer::reset() {
  IO_ON_STRAND(*strand_);
  // Marked before the drop, since the close that retire leads to is what turns into a reset.
  if (current_) current_->reset_on_close();
  drop_current();
}

void transport_layer::shutdown_output() {
  IO_ON_STRAND(*strand_);
  if (current_) current_->shutdown_output();
}

void transport_layer::disconnect_connection(const impl_iface* connection) {
  // Compared by address, so a retired connection that reports its failure late leaves its
  // successor untouched.
  if (current_.get() == connection) drop_current();
}

void transport_layer::pause_reading() {
  IO_ON_STRAND(*strand_);
  reading_paused_ = true;
  if (current_) current_->set_reading_paused(true);
}

void transport_layer::resume_reading() {
  IO_ON_STRAND(*strand_);
  reading_paused_ = false;
  if (current_) current_->set_reading_paused(false);
}

std::string transport_layer::name() const {
  return current_ ? current_->name() : "<unbounded>";
}

shared_text_t transport_layer::shared_name() const {
  return current_ ? current_->shared_name() : shared_text_t();
}

boost::shared_ptr<native_link> transport_layer::native_connection() const {
  return current_ ? current_->native() : boost::shared_ptr<native_link>();
}

void transport_layer::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  // Kept even without a connection, so the next one made picks it up.
  idle_timeout_ = timeout;
  if (current_) current_->set_idle_timeout(timeout);
}

}  // namespace io
