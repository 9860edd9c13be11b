#pragma once

// The socket of one running probe, shared between the probe and the layer that waits for it. Two values are equal
// when they hold the same socket object.

#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/variant/variant.hpp>

#include "io/detail/ipx.h"
#include "io/detail/netbios.h"

namespace io {

// 0 udp, 1 ipx, 2 nbd.
using datagram_socket_variant =
    boost::variant<boost::shared_ptr<boost::asio::ip::udp::socket>, boost::shared_ptr<detail::ipx::ipx::socket>,
                   boost::shared_ptr<detail::netbios::nbd::socket>>;

}  // namespace io
