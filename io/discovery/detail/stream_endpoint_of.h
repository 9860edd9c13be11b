#pragma once

// Where a server that answered a discovery request accepts connections: the answer's sender in the stream kind
// of the same family.

#include "io/detail/endpoint_variant.h"

namespace io::discovery::detail {

// Same address and port; an IPv6 address keeps its scope.
inline boost::asio::ip::tcp::endpoint stream_endpoint_of(const boost::asio::ip::udp::endpoint& sender) {
  return boost::asio::ip::tcp::endpoint(sender.address(), sender.port());
}

// Same network, node and socket number.
inline io::detail::ipx::spx::endpoint stream_endpoint_of(const io::detail::ipx::ipx::endpoint& sender) {
  return io::detail::ipx::spx::endpoint(sender);
}

// Same name, port byte and protocol number.
inline io::detail::netbios::nbs::endpoint stream_endpoint_of(const io::detail::netbios::nbd::endpoint& sender) {
  return io::detail::netbios::nbs::endpoint(sender);
}

}  // namespace io::discovery::detail
