#pragma once

// The forms in which endpoints travel between the grammars, the discovery, the configuration and the transport.
// The order of the alternatives is part of each type: visitors are written against it.

#include <boost/variant/variant.hpp>
#include <string>
#include <vector>

#include "io/detail/ip.h"
#include "io/detail/ipx.h"
#include "io/detail/netbios.h"

namespace io {

// Stream kinds first (0 tcp, 1 spx, 2 nbs), then the datagram kinds (3 udp, 4 ipx, 5 nbd).
using endpoint_variant =
    boost::variant<boost::asio::ip::tcp::endpoint, detail::ipx::spx::endpoint, detail::netbios::nbs::endpoint,
                   boost::asio::ip::udp::endpoint, detail::ipx::ipx::endpoint, detail::netbios::nbd::endpoint>;

// In the order in which the addresses were found.
using endpoint_list = std::vector<endpoint_variant>;

// 0 tcp, 1 spx, 2 nbs.
using stream_endpoint_variant =
    boost::variant<boost::asio::ip::tcp::endpoint, detail::ipx::spx::endpoint, detail::netbios::nbs::endpoint>;

namespace detail {

std::string to_string(const endpoint_variant& endpoint);
std::string to_string(const stream_endpoint_variant& endpoint);

}  // namespace detail
}  // namespace io
