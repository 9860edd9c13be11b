#include "io/transport_connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "io/close_on_exec.h"
#include "io/detail/ip.h"
#include "io/detail/ipx.h"
#include "io/detail/netbios.h"
#include "io/detail/weak_binder.h"
#include "io/request_queue_cursor.h"
#include "kern/logger.h"

namespace io {

using boost::placeholders::_1;
using boost::placeholders::_2;
using detail::make_weak_binder;

template <typename P>
transport_layer::impl<P>::impl(const boost::shared_ptr<transport_layer>& owner)
    : owner_(owner),
      strand_(owner->strand_),
      events_sink_(owner->events_sink_),
      read_buffer_(owner->read_buffer_),
      read_buffer_size_(owner->options_.read_buffer_size),
      idle_timeout_(owner->options_.idle_timeout),
      send_via_strand_(owner->options_.send_via_strand),
      idle_timer_(owner->io_service_) {}

template <typename P>
transport_layer::impl<P>::~impl() {
  if (socket_ && socket_->is_open()) {
    // Posted, so the layer above hears of it after the socket is closed and never inside a transport call.
    if (connected_)
      boost::asio::post(*strand_, make_weak_binder(&transport_layer_events::on_disconnected, events_sink_));
    boost::system::error_code ignored;
    idle_timer_.cancel(ignored);
    socket_->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket_->close(ignored);
  }
  LOG_DEBUG3("[Layer/Transport] %s: dead", name_.c_str());
}

template <typename P>
void transport_layer::impl<P>::connect(const endpoint_type& endpoint) {
  name_ = detail::to_string(endpoint);
  if (!socket_) socket_ = boost::make_shared<socket_type>(idle_timer_.get_executor());
  auto on_connect = boost::asio::bind_executor(
      *strand_, boost::bind(make_weak_binder(&impl::handle_connect, this->shared_from_this()), _1));
  boost::system::error_code error;
  open_close_on_exec(*socket_, endpoint.protocol(), error);
  if (error) {
    // A failed open is reported like any failed connect: later, on the strand.
    boost::asio::post(*strand_, boost::bind(on_connect, error));
    return;
  }
  socket_->async_connect(endpoint, on_connect);
}

template <typename P>
void transport_layer::impl<P>::handle_connect(const boost::system::error_code& error) {
  if (error) {
    LOG_DEBUG3("[Layer/Transport] %s: Async connect failed because of %s", name_.c_str(), error.message().c_str());
  } else {
    connected_ = true;
    // Both on the strand before the event below, so no chunk can overtake on_connected.
    start_idle_timer();
    start_read();
  }
  make_weak_binder(&transport_layer_events::on_connected, events_sink_)(error);
}

template <typename P>
void transport_layer::impl<P>::attach(const boost::shared_ptr<socket_type>& socket) {
  socket_ = socket;
  if (!socket_) throw boost::system::system_error(boost::asio::error::bad_descriptor);
  boost::system::error_code error;
  const endpoint_type peer = socket_->remote_endpoint(error);
  if (error) throw boost::system::system_error(error);
  // The acceptor's accept leaves the flag off; the socket is open, so setting it cannot fail.
  set_close_on_exec(socket_->native_handle(), error);
  name_ = detail::to_string(peer);
  connected_ = true;
  start_idle_timer();
  start_read();
}

template <typename P>
void transport_layer::impl<P>::start_read() {
  socket_->async_read_some(
      boost::asio::buffer(read_buffer_.get(), read_buffer_size_),
      boost::asio::bind_executor(
          *strand_, boost::bind(make_weak_binder(&impl::handle_read, this->shared_from_this()), read_buffer_, _1, _2)));
}

template <typename P>
void transport_layer::impl<P>::handle_read(boost::shared_ptr<char[]> buffer, const boost::system::error_code& error,
                                           std::size_t bytes) {
  if (error) {
    // The peer's orderly close arrives here as end of file.
    LOG_DEBUG3("[Layer/Transport] %s: Read operation failed because of %s", name_.c_str(), error.message().c_str());
    disconnect_owner();
    return;
  }
  // Copied out before the next read reuses the buffer, which is then pending while the chunk travels up.
  request_queue chunk = request_queue::from_cloned_data(buffer.get(), bytes, request_queue::callback_type());
  start_idle_timer();
  start_read();
  try {
    make_weak_binder(&transport_layer_events::on_data_arrived, events_sink_)(chunk);
  } catch (...) {
    LOG_TRACE3("[Layer/Transport] %s: Init disconnect because user`s on_data_arrived handler raised exception",
               name_.c_str());
    disconnect_owner();
    throw;
  }
}

template <typename P>
void transport_layer::impl<P>::send(request_queue data, boost::function<void()> done) {
  // The holder keeps the requests alive until the completion; the writes only look at their bytes.
  auto held = boost::make_shared<request_queue>(std::move(data));
  if (!socket_) return;
  write_some(done, held, request_queue_cursor(*held));
}

// The whole queue goes out by as many gather writes as it takes, each started from the previous one's completion
// while the connection lives: a composed write that outlived the connection would go on using its freed socket.
template <typename P>
void transport_layer::impl<P>::write_some(const boost::function<void()>& done,
                                          const boost::shared_ptr<request_queue>& data,
                                          const request_queue_cursor& cursor) {
  auto on_written =
      boost::bind(make_weak_binder(&impl::handle_write_some, this->shared_from_this()), done, data, cursor, _1, _2);
  if (send_via_strand_)
    socket_->async_write_some(cursor.next_batch(), boost::asio::bind_executor(*strand_, on_written));
  else
    socket_->async_write_some(cursor.next_batch(), on_written);
}

template <typename P>
void transport_layer::impl<P>::handle_write_some(boost::function<void()> done, boost::shared_ptr<request_queue> data,
                                                 request_queue_cursor cursor, const boost::system::error_code& error,
                                                 std::size_t bytes) {
  if (!error) {
    cursor.consume(bytes);
    if (!cursor.done()) {
      write_some(done, data, cursor);
      return;
    }
  }
  handle_send(done, data, error, data->size());
}

template <typename P>
void transport_layer::impl<P>::handle_send(boost::function<void()> done, boost::shared_ptr<request_queue> data,
                                           const boost::system::error_code& error, std::size_t) {
  if (error) {
    // The requests go unsent with the last holder of the queue, the handler itself; done is never called.
    LOG_DEBUG3("[Layer/Transport] %s: Send operation failed because of %s", name_.c_str(), error.message().c_str());
    disconnect_owner();
    return;
  }
  data->mark_sent();
  data->clear();
  if (done) done();
}

template <typename P>
void transport_layer::impl<P>::start_idle_timer() {
  if (idle_timeout_.is_pos_infinity()) return;
  // Re-arming cancels the pending wait, which then completes as aborted.
  idle_timer_.expires_from_now(idle_timeout_);
  idle_timer_.async_wait(make_weak_binder(&impl::handle_idle_timer, this->shared_from_this()));
}

template <typename P>
void transport_layer::impl<P>::handle_idle_timer(const boost::system::error_code& error) {
  // Every re-arm and every cancel ends the previous wait this way.
  if (error == boost::asio::error::operation_aborted) return;
  if (error)
    LOG_DEBUG3("[Layer/Transport] %s: Timer operation failed because of %s", name_.c_str(), error.message().c_str());
  else
    LOG_DEBUG3("[Layer/Transport] %s: Timeout occurred, disconnect", name_.c_str());
  disconnect_owner();
}

template <typename P>
void transport_layer::impl<P>::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  boost::asio::post(*strand_,
                    boost::bind(make_weak_binder(&impl::do_set_idle_timeout, this->shared_from_this()), timeout));
}

template <typename P>
void transport_layer::impl<P>::do_set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  boost::system::error_code ignored;
  const std::size_t cancelled = idle_timer_.cancel(ignored);
  // A connection that never had a timer starts one with its next chunk, not now.
  const bool restart = cancelled > 0 || !idle_timeout_.is_pos_infinity();
  idle_timeout_ = timeout;
  if (restart) start_idle_timer();
  LOG_TRACE3("[Layer/Transport] %s: New idle timeout set to %s", name_.c_str(),
             boost::posix_time::to_simple_string(timeout).c_str());
}

template <typename P>
void transport_layer::impl<P>::disconnect_owner() {
  if (boost::shared_ptr<transport_layer> layer = owner_.lock()) layer->disconnect_connection(this);
}

template class transport_layer::impl<boost::asio::ip::tcp>;
template class transport_layer::impl<detail::ipx::spx>;
template class transport_layer::impl<detail::netbios::nbs>;

}  // namespace io
