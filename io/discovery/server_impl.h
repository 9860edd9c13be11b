#pragma once

// The responder over one datagram kind (udp, ipx, nbd); only udp has a multicast group.

#include <netinet/in.h>

#include <atomic>
#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/bind/bind.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "io/close_on_exec.h"
#include "io/detail/loop_sockets.h"
#include "io/detail/weak_binder.h"
#include "io/discovery/server.h"
#include "kern/failure_report.h"
#include "kern/logger.h"
#include "kern/trace_frame.h"

namespace io::discovery {

// The longest request read; one spare byte in the buffer shows that a datagram was longer.
constexpr std::size_t request_limit = 256;

template <typename D>
class server_impl : public server, public boost::enable_shared_from_this<server_impl<D>> {
 public:
  using endpoint_type = D;
  using socket_type = datagram_socket_t<typename D::protocol_type>;

  // The one receive record: shared by the pending receive and reused for every request.
  struct incoming_data {
    char buffer[request_limit + 1];
    D sender;
  };

  server_impl(boost::asio::io_context& loop, const D& endpoint, const boost::optional<D>& group,
              const request_handler& handler, const boost::asio::ip::address_v4& multicast_interface)
      : socket_(loop),
        group_(group),
        multicast_interface_(multicast_interface),
        handler_(handler),
        log_name_(io::detail::to_string(endpoint)) {
    TRACE_FRAME();
    boost::system::error_code open_error;
    open_close_on_exec(socket_, endpoint.protocol(), open_error);
    if (open_error) throw boost::system::system_error(open_error, "open");
    // Before the bind, so that a second responder (or a restarted one) shares the endpoint. Not for port 0: Linux may
    // hand two datagram sockets that both allow reuse the same free port, and another program's responder would
    // then hear this one's probes.
    const D bound = bind_point(endpoint);
    if (reinterpret_cast<const sockaddr_in*>(bound.data())->sin_port != 0)
      socket_.set_option(boost::asio::socket_base::reuse_address(true));
    socket_.bind(bound);
    local_ = configured_with_bound_port(endpoint);
    if (group_) join_group();
  }

  ~server_impl() override {
    if (group_) {
      try {
        leave_group();
      }
      VELMOD_CATCH_AND_REPORT(log_level::error, "[Discovery/Server] %s: Cannot leave multicast group",
                              log_name_.c_str())
    }
    LOG_DEBUG("[Discovery/Server] %s: dead", log_name_.c_str());
  }

  std::uint64_t bytes_received() const override { return received_.load(); }
  std::uint64_t bytes_sent() const override { return sent_.load(); }
  endpoint_variant local_endpoint() const override { return local_; }

  void listen() {
    TRACE_FRAME();
    start_read(boost::make_shared<incoming_data>());
    LOG_DEBUG("[Discovery/Server] %s: Starts listen", log_name_.c_str());
  }

 private:
  // The system hands a group's datagrams only to sockets bound to the any-address or to the group itself, so a
  // responder that joins one binds the any-address of its family at its port.
  D bind_point(const D& endpoint) const {
    if constexpr (std::is_same_v<D, boost::asio::ip::udp::endpoint>) {
      if (group_) return D(endpoint.protocol(), endpoint.port());
    }
    return endpoint;
  }

  // Texts name the endpoint as configured, with the port the system chose for port 0.
  D configured_with_bound_port(const D& endpoint) const {
    if constexpr (std::is_same_v<D, boost::asio::ip::udp::endpoint>) {
      if (group_) return D(endpoint.address(), socket_.local_endpoint().port());
    }
    return socket_.local_endpoint();
  }

  void join_group() {
    if constexpr (std::is_same_v<D, boost::asio::ip::udp::endpoint>) {
      LOG_TRACE("[Discovery/Server] %s: Join to multicast group %s", log_name_.c_str(),
                group_->address().to_string().c_str());
      if (group_->address().is_v4() && !multicast_interface_.is_unspecified())
        socket_.set_option(boost::asio::ip::multicast::join_group(group_->address().to_v4(), multicast_interface_));
      else
        socket_.set_option(boost::asio::ip::multicast::join_group(group_->address()));
    }
  }

  void leave_group() {
    if constexpr (std::is_same_v<D, boost::asio::ip::udp::endpoint>) {
      LOG_TRACE("[Discovery/Server] %s: Leave multicast group", log_name_.c_str());
      if (group_->address().is_v4() && !multicast_interface_.is_unspecified())
        socket_.set_option(boost::asio::ip::multicast::leave_group(group_->address().to_v4(), multicast_interface_));
      else
        socket_.set_option(boost::asio::ip::multicast::leave_group(group_->address()));
    }
  }

  void start_read(const boost::shared_ptr<incoming_data>& record) {
    using namespace boost::placeholders;
    socket_.async_receive_from(
        boost::asio::buffer(record->buffer), record->sender,
        boost::bind(io::detail::make_weak_binder(&server_impl::handle_read, this->shared_from_this()), _1, _2, record));
  }

  void handle_read(const boost::system::error_code& error, std::size_t size,
                   const boost::shared_ptr<incoming_data>& record) {
    TRACE_FRAME();
    // Only a closed socket cancels the receive, and it closes with the responder, which no binding reaches then.
    if (error == boost::asio::error::operation_aborted) return;
    // One bad datagram costs that datagram alone: the responder keeps answering.
    if (error || size > request_limit) {
      const boost::system::error_code reason = error ? error : boost::asio::error::message_size;
      LOG_ERROR("[Discovery/Server] %s: Server read operation failed because of %s", log_name_.c_str(),
                reason.message().c_str());
      start_read(record);
      return;
    }
    received_ += size;
    answer(boost::iterator_range<const char*>(record->buffer, record->buffer + size), record->sender);
    start_read(record);
  }

  void answer(boost::iterator_range<const char*> request, const D& sender) {
    std::vector<char> reply;
    bool matched = false;
    try {
      matched = handler_(request, reply);
    }
    VELMOD_CATCH_AND_REPORT(log_level::error, "[Discovery/Server] %s: Callback failed", log_name_.c_str())

    if (!matched) {
      LOG_DEBUG("[Discovery/Server] %s: Request from %s, skip it", log_name_.c_str(),
                io::detail::to_string(sender).c_str());
      return;
    }
    LOG_DEBUG("[Discovery/Server] %s: Request from %s, answering it", log_name_.c_str(),
              io::detail::to_string(sender).c_str());
    boost::system::error_code error;
    const std::size_t sent = socket_.send_to(boost::asio::buffer(reply), sender, 0, error);
    // A failed answer costs that request alone.
    if (error) {
      LOG_ERROR("[Discovery/Server] %s: Cannot answer %s because of %s", log_name_.c_str(),
                io::detail::to_string(sender).c_str(), error.message().c_str());
      return;
    }
    sent_ += sent;
  }

  socket_type socket_;
  boost::optional<D> group_;
  const boost::asio::ip::address_v4 multicast_interface_;
  // Read from any thread (the accepting server's statistics).
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> sent_{0};
  request_handler handler_;
  std::string log_name_;
  D local_;
};

}  // namespace io::discovery
