#pragma once

// TCP and UDP endpoints are Boost.Asio's own.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

namespace io::detail {

std::string to_string(const boost::asio::ip::tcp::endpoint& endpoint);
std::string to_string(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace io::detail
