#pragma once

// The accepting server over one family: S the stream endpoint it listens on, D the datagram endpoint of its
// responder.

#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <limits>
#include <string>

#include "io/close_on_exec.h"
#include "io/detail/loop_sockets.h"
#include "io/detail/loop_timers.h"
#include "io/detail/weak_binder.h"
#include "io/discovery/server.h"
#include "io/server.h"
#include "kern/exception.h"
#include "kern/logger.h"
#include "kern/trace_frame.h"

namespace io {

// A failing accept (descriptors exhausted, say) is tried again after this pause instead of spinning or stopping.
constexpr std::chrono::seconds accept_retry_delay{1};

template <typename S, typename D>
class server::impl : public server, public boost::enable_shared_from_this<server::impl<S, D>> {
 public:
  using descriptor_type = server_descriptor<S, D>;
  using protocol_type = typename S::protocol_type;
  using acceptor_type = acceptor_t<protocol_type>;
  using socket_type = stream_socket_t<protocol_type>;

  impl(boost::asio::io_context& loop, const descriptor_type& descriptor)
      : loop_(loop), descriptor_(descriptor), acceptor_(loop), retry_timer_(loop) {
    TRACE_FRAME();
    boost::system::error_code open_error;
    open_close_on_exec(acceptor_, descriptor_.local.protocol(), open_error);
    if (open_error) throw boost::system::system_error(open_error, "open");
    // The accepts are our own (accept4), made when the acceptor is readable: one that finds nothing must not block.
    acceptor_.non_blocking(true);
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(descriptor_.local);
    // The system clamps this to its own maximum.
    acceptor_.listen(std::numeric_limits<int>::max());
    local_ = acceptor_.local_endpoint();
    name_ = io::detail::to_string(descriptor_.local);
    if (descriptor_.discovery) {
      const discovery_descriptor_variant discovery_part = *descriptor_.discovery;
      responder_ = discovery::server::create(loop_, discovery_part, descriptor_.name.c_str());
    }
  }

  ~impl() override { LOG_DEBUG3("[Server] %s: dead", name_.c_str()); }

  void start(callback_type callback) override {
    TRACE_FRAME();
    if (callback.empty()) THROW_D_EXCEPTION(BUG_exception, "callback type for server cannot be empty");
    callback_ = callback;
    start_accept();
    LOG_INFO("[Server] %s: Started listen", name_.c_str());
  }

  std::uint64_t accepted_connections() const override { return accepted_.load(); }
  std::uint64_t discovery_bytes_sent() const override { return responder_ ? responder_->bytes_sent() : 0; }
  std::uint64_t discovery_bytes_received() const override { return responder_ ? responder_->bytes_received() : 0; }
  stream_endpoint_variant local_endpoint() const override { return local_; }

 private:
  void start_accept() {
    using namespace boost::placeholders;
    acceptor_.async_wait(acceptor_type::wait_read,
                         boost::bind(io::detail::make_weak_binder(&impl::handle_accept, this->shared_from_this()), _1));
  }

  void handle_accept(boost::system::error_code error) {
    TRACE_FRAME();
    // The acceptor closes only with the server, whose completions no binding reaches then.
    const boost::shared_ptr<socket_type> socket = boost::make_shared<socket_type>(loop_);
    const bool accepted = !error && accept_close_on_exec(acceptor_, descriptor_.local.protocol(), *socket, error);
    if (error) {
      LOG_ERROR("[Server] %s: Accept operation failed because of %s", name_.c_str(), error.message().c_str());
      LOG_ERROR("[Server] %s: Retry accept in %lld second(s)", name_.c_str(),
                static_cast<long long>(accept_retry_delay.count()));
      using namespace boost::placeholders;
      retry_timer_.expires_after(accept_retry_delay);
      retry_timer_.async_wait(
          boost::bind(io::detail::make_weak_binder(&impl::handle_retry, this->shared_from_this()), _1));
      return;
    }
    // First, so that whatever fails below never stops the accepting.
    start_accept();
    if (!accepted) return;
    ++accepted_;
    LOG_INFO("[Server] %s: New connection <%s> accepted", name_.c_str(),
             io::detail::to_string(socket->remote_endpoint()).c_str());
    stream_socket_variant handed(socket);
    callback_(handed);
  }

  void handle_retry(const boost::system::error_code& error) {
    // The timer is cancelled only by its destruction with the server.
    if (error) return;
    start_accept();
  }

  boost::asio::io_context& loop_;
  descriptor_type descriptor_;
  acceptor_type acceptor_;
  steady_timer_t retry_timer_;
  S local_;
  std::string name_;
  // Read from any thread (the statistics).
  std::atomic<std::uint64_t> accepted_{0};
  boost::shared_ptr<discovery::server> responder_;
  callback_type callback_;
};

}  // namespace io
