#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>

namespace io {

// Marks a descriptor that the library opened without the flag close-on-exec.
void set_close_on_exec(int descriptor, boost::system::error_code& error);

// Opens socket for protocol with close-on-exec set by the socket call itself, so that a child started at the same
// moment on another thread cannot inherit it (Asio's own open leaves the flag off). An IPv6 socket is IPv6-only, so
// that an IPv4 and an IPv6 listen endpoint share a port and IPv4 peers never show up as mapped addresses.
template <typename Socket, typename Protocol>
void open_close_on_exec(Socket& socket, const Protocol& protocol, boost::system::error_code& error) {
  const int descriptor = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (descriptor < 0) {
    error = boost::system::error_code(errno, boost::system::system_category());
    return;
  }
  const int on = 1;
  if (protocol.family() == AF_INET6 && ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) {
    error = boost::system::error_code(errno, boost::system::system_category());
    ::close(descriptor);
    return;
  }
  socket.assign(protocol, descriptor, error);
  if (error) ::close(descriptor);
}

// Takes one waiting connection off a non-blocking acceptor into socket, with close-on-exec set by the accept call
// itself (Asio's own accept leaves it off). False, with error clear, when there was nothing to take after all: no
// connection waits, or the one that waited was reset first (Asio's accept skips those the same way).
template <typename Acceptor, typename Protocol, typename Socket>
bool accept_close_on_exec(Acceptor& acceptor, const Protocol& protocol, Socket& socket,
                          boost::system::error_code& error) {
  const int descriptor = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (descriptor < 0) {
    const int reason = errno;
    error = boost::system::error_code();
    if (reason == EAGAIN || reason == EWOULDBLOCK || reason == ECONNABORTED || reason == EPROTO || reason == EINTR)
      return false;
    error = boost::system::error_code(reason, boost::system::system_category());
    return false;
  }
  socket.assign(protocol, descriptor, error);
  if (error) {
    ::close(descriptor);
    return false;
  }
  return true;
}

}  // namespace io
