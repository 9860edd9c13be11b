#include "io/transport_layer.h"

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>
#include <utility>

#include "io/transport_connection.h"
#include "kern/exception.h"

namespace io {

struct transport_layer::attach_visitor : boost::static_visitor<> {
  transport_layer& layer;
  explicit attach_visitor(transport_layer& to) : layer(to) {}

  template <typename P>
  void operator()(const boost::shared_ptr<boost::asio::basic_stream_socket<P>>& socket) const {
    layer.make_impl<P>()->attach(socket);
  }
};

struct transport_layer::connect_visitor : boost::static_visitor<> {
  transport_layer& layer;
  explicit connect_visitor(transport_layer& to) : layer(to) {}

  template <typename Endpoint>
  void operator()(const Endpoint& endpoint) const {
    layer.make_impl<typename Endpoint::protocol_type>()->connect(endpoint);
  }
};

boost::shared_ptr<transport_layer> transport_layer::create(boost::asio::io_service& io_service,
                                                           const transport_layer_options& options) {
  // A read of zero bytes completes at once with nothing, over and over.
  if (options.read_buffer_size == 0) THROW_BUG("transport read buffer size cannot be 0");
  return boost::shared_ptr<transport_layer>(new transport_layer(io_service, options));
}

transport_layer::transport_layer(boost::asio::io_service& io_service, const transport_layer_options& options)
    : io_service_(io_service), strand_(make_strand(io_service)), options_(options) {}

transport_layer::~transport_layer() = default;

void transport_layer::set_events(const boost::weak_ptr<transport_layer_events>& sink) {
  events_sink_ = sink;
}

template <typename P>
boost::shared_ptr<transport_layer::impl<P>> transport_layer::make_impl() {
  if (!read_buffer_) read_buffer_ = boost::make_shared_noinit<char[]>(options_.read_buffer_size);
  auto connection = boost::make_shared<impl<P>>(shared_from_this());
  // The previous connection is torn down here unless one of its handlers still runs; its teardown only posts.
  current_ = connection;
  return connection;
}

void transport_layer::attach(const stream_socket_variant& socket) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  boost::apply_visitor(attach_visitor(*this), socket);
}

void transport_layer::connect(const stream_endpoint_variant& endpoint) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  boost::apply_visitor(connect_visitor(*this), endpoint);
}

void transport_layer::send(request_queue data, boost::function<void()> done) {
  boost::shared_ptr<impl_iface> connection;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    connection = current_;
  }
  // Without a connection the requests are dropped unsent when data goes out of scope, outside the lock.
  if (connection) connection->send(std::move(data), done);
}

void transport_layer::disconnect() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  current_.reset();
}

void transport_layer::disconnect_connection(const impl_iface* connection) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (current_.get() == connection) current_.reset();
}

std::string transport_layer::name() const {
  boost::shared_ptr<impl_iface> connection;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    connection = current_;
  }
  return connection ? connection->name() : "<unbounded>";
}

void transport_layer::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  boost::shared_ptr<impl_iface> connection;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    connection = current_;
    options_.idle_timeout = timeout;
  }
  if (connection) connection->set_idle_timeout(timeout);
}

}  // namespace io
