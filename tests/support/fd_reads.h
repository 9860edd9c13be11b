#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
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

// How a link ends to its reader: not within the wait, in order, or by a reset (or another error).
enum class peer_end { open, eof, reset };

inline const char* text_of(peer_end end) {
  return end == peer_end::open ? "open" : end == peer_end::eof ? "end of file" : "reset";
}

// Reads away whatever comes until the link ends.
inline peer_end end_within(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd ready{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return peer_end::open;
    char area[65536];
    const ssize_t n = ::recv(fd, area, sizeof area, 0);
    if (n == 0) return peer_end::eof;
    if (n < 0 && errno != EINTR) return peer_end::reset;
  }
}

}  // namespace test_support
