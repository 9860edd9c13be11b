#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>

namespace io {

// Marks a descriptor that the library opened without the flag (accepted sockets) close-on-exec.
void set_close_on_exec(int descriptor, boost::system::error_code& error);

// Opens socket for protocol with close-on-exec set by the socket call itself, so that a child started at the same
// moment on another thread cannot inherit it (Asio's own open leaves the flag off).
template <typename Socket, typename Protocol>
void open_close_on_exec(Socket& socket, const Protocol& protocol, boost::system::error_code& error) {
  const int descriptor = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (descriptor < 0) {
    error = boost::system::error_code(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, descriptor, error);
  if (error) ::close(descriptor);
}

}  // namespace io
