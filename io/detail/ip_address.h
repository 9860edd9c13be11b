#pragma once

// IP address texts of the client spec: "host:port" or "[host]:port". Numeric hosts are read directly; names go to
// the system resolver, which blocks the calling thread.

#include <boost/asio/ts/netfwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "io/detail/ip.h"

namespace io::detail::ip {

// text begins with "[": host is what lies inside the brackets, port what follows "]:" (empty when nothing does).
void split_ipv6(std::string_view text, std::string_view& host, std::string_view& port);

// Missing parts come from "127.0.0.1:2193" or, in the bracket form, "[::1]:2193".
std::vector<boost::asio::ip::tcp::endpoint> parse_tcp(boost::asio::io_context& service, std::string_view text);
// Missing parts come from "231.0.0.1:2193" or, in the bracket form, "[ff18::231.0.0.1]:2193".
std::vector<boost::asio::ip::udp::endpoint> parse_udp(boost::asio::io_context& service, std::string_view text);

// The family follows the address form (ipv6 for the bracket form); every address found is kept, in the resolver's
// order. The service is a decimal port or a service name.
std::vector<boost::asio::ip::tcp::endpoint> resolve_tcp(boost::asio::io_context& service, const std::string& host,
                                                        const std::string& port, bool ipv6);
std::vector<boost::asio::ip::udp::endpoint> resolve_udp(boost::asio::io_context& service, const std::string& host,
                                                        const std::string& port, bool ipv6);

}  // namespace io::detail::ip
