#pragma once

// Sockets and acceptors bound to the io_context's own executor. The library's default, a type-erased executor,
// adds 32 bytes to every socket and more to each of its pending waits; the program runs on io_context alone, and
// every idle connection holds a socket and a wait. Only forward declarations: the users include the full types.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ts/netfwd.hpp>

namespace io {

using loop_executor = boost::asio::io_context::executor_type;

template <typename Protocol>
using stream_socket_t = boost::asio::basic_stream_socket<Protocol, loop_executor>;
template <typename Protocol>
using datagram_socket_t = boost::asio::basic_datagram_socket<Protocol, loop_executor>;
template <typename Protocol>
using acceptor_t = boost::asio::basic_socket_acceptor<Protocol, loop_executor>;

}  // namespace io
