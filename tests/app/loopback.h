#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/fd_reads.h"

// Plain loopback sockets for the fake agent and the fake server; each closes its descriptor when it goes.
class loopback_socket {
 public:
  loopback_socket() = default;
  explicit loopback_socket(int fd) : fd_(fd) {}
  ~loopback_socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  loopback_socket(loopback_socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  loopback_socket& operator=(loopback_socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }

  // A listening socket on 127.0.0.1 at a port the system chooses.
  static loopback_socket listening() {
    loopback_socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback_address(0);
    if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s.fd_, 8) != 0)
      return loopback_socket();
    return s;
  }

  // A connection to 127.0.0.1:port; not valid when it is refused.
  static loopback_socket connected(std::uint16_t port) {
    loopback_socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback_address(port);
    if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return loopback_socket();
    return s;
  }

  // A socket on 127.0.0.1 at a port the system chooses, bound but not listening: while it lives, the port is taken
  // and every connect to it is refused.
  static loopback_socket refusing() {
    loopback_socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback_address(0);
    if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return loopback_socket();
    return s;
  }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  std::uint16_t port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
  }

  // The next connection within the wait, for a listening socket.
  loopback_socket accept_within(std::chrono::milliseconds wait) const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return loopback_socket();
    return loopback_socket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

  bool send_text(const std::string& text) const {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // Exactly size bytes, or what came before the wait ran out or the peer closed.
  std::string receive(std::size_t size, std::chrono::milliseconds wait) const {
    return test_support::read_for(fd_, wait, size);
  }

 private:
  static sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  int fd_ = -1;
};
