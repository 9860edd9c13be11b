#pragma once

// Large byte streams through a relay under test, driven with plain non-blocking socket calls.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace test_support {

// Bytes deflate cannot shrink, so a compressed link carries as much as a plain one.
inline std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += sizeof(std::uint32_t)) {
    const std::uint32_t word = random();
    std::memcpy(&bytes[i], &word, std::min(sizeof word, size - i));
  }
  return bytes;
}

inline std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point until) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
}

// Writes as room comes, for at most wait in all: all of bytes (true), or as much as went before the link failed or
// stayed full. written, when given, counts as the bytes go.
template <typename Count = std::size_t>
bool write_all(int fd, const std::string& bytes, std::chrono::milliseconds wait, Count* written = nullptr) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::size_t at = 0;
  while (at < bytes.size()) {
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left_until(until).count())) <= 0) break;
    const ssize_t n =
        ::send(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1 << 16), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) break;
    at += static_cast<std::size_t>(n);
    if (written) *written = at;
  }
  return at == bytes.size();
}

// Equal, or where the received bytes first differ from the sent ones; never prints megabytes.
inline ::testing::AssertionResult same_bytes(const std::string& sent, const std::string& got) {
  if (sent == got) return ::testing::AssertionSuccess();
  const std::size_t common = std::min(sent.size(), got.size());
  const std::size_t differ = std::mismatch(sent.begin(), sent.begin() + common, got.begin()).first - sent.begin();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << got.size() << " of " << sent.size() << " bytes arrived";
  if (differ < common) failure << ", the first wrong one at " << differ;
  return failure;
}

}  // namespace test_support
