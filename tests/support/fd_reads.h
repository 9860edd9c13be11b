#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

namespace test_support {

// What arrives on a connected descriptor within wait, up to size bytes; a close ends it early. Never reads past
// size, so what comes behind stays for the next read.
inline std::string read_for(int fd, std::chrono::milliseconds wait, std::size_t size = std::string::npos) {
  typedef std::chrono::steady_clock clock_type;
  std::string got;
  const auto until = clock_type::now() + wait;
  while (got.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
    if (left <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
    char area[65536];
    const ssize_t n = ::recv(fd, area, std::min(sizeof area, size - got.size()), 0);
    if (n <= 0) break;
    got.append(area, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace test_support
