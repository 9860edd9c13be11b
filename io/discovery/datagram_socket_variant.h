#pragma once

// The socket of one running probe, shared between the probe and the layer that waits for it. Two values are equal
// when they hold the same socket object.

#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/variant/variant.hpp>

#include "io/detail/ipx.h"
#include "io/detail/loop_sockets.h"
#include "io/detail/netbios.h"

namespace io {

// 0 udp, 1 ipx, 2 nbd.
using datagram_socket_variant = boost::variant<boost::shared_ptr<datagram_socket_t<boost::asio::ip::udp>>,
                                               boost::shared_ptr<datagram_socket_t<detail::ipx::ipx>>,
                                               boost::shared_ptr<datagram_socket_t<detail::netbios::nbd>>>;

}  // namespace io
