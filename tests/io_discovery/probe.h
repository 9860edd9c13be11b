#pragma once

#include <arpa/inet.h>

#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "support/eventually.h"

namespace io_discovery_test {

using test_support::eventually;

constexpr std::chrono::seconds generous{10};

// The carrier port behind any endpoint of the three families.
template <typename E>
unsigned carrier_port(const E& endpoint) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(endpoint.data())->sin_port);
}

// An explorer's side of the exchange: an unbound socket (bound by its first send, so it hears unicast answers).
template <typename D>
class probe_t {
 public:
  using socket_type = boost::asio::basic_datagram_socket<typename D::protocol_type>;

  probe_t() : socket_(loop_, D().protocol()) {}

  socket_type& socket() { return socket_; }

  void send(const std::string& request, const D& to) { socket_.send_to(boost::asio::buffer(request), to); }

  struct answer_t {
    std::string text;
    D from;
  };

  // The next datagram, or none within the bound.
  boost::optional<answer_t> receive() {
    char buffer[1024];
    D from;
    boost::optional<answer_t> result;
    socket_.async_receive_from(boost::asio::buffer(buffer), from,
                               [&](const boost::system::error_code& error, std::size_t size) {
                                 if (!error) result = answer_t{std::string(buffer, size), from};
                               });
    loop_.restart();
    loop_.run_for(generous);
    if (!result) {
      // The cancelled receive still refers to this frame: let it finish here.
      socket_.cancel();
      loop_.restart();
      loop_.run();
    }
    return result;
  }

  // Datagrams that arrived and were not read yet.
  std::size_t waiting() { return socket_.available(); }

 private:
  boost::asio::io_context loop_;
  socket_type socket_;
};

}  // namespace io_discovery_test
