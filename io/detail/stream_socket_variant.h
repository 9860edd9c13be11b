#pragma once

// An accepted, connected stream socket on its way from the accepting server to the transport. Copies share the
// socket, which closes with its last reference, until a transport's attach takes the socket itself over and leaves
// the shared one closed; a default value holds a TCP alternative without a socket.

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/variant/variant.hpp>

#include "io/detail/ipx.h"
#include "io/detail/loop_sockets.h"
#include "io/detail/netbios.h"

namespace io {

// 0 TCP, 1 SPX, 2 NetBIOS session.
using stream_socket_variant = boost::variant<boost::shared_ptr<stream_socket_t<boost::asio::ip::tcp>>,
                                             boost::shared_ptr<stream_socket_t<detail::ipx::spx>>,
                                             boost::shared_ptr<stream_socket_t<detail::netbios::nbs>>>;

}  // namespace io
