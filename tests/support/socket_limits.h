#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

// The most a TCP socket's buffer may grow to on this machine for a direction ("tcp_rmem" or "tcp_wmem": the third
// figure), or fallback where the system does not say. Buffers grow by themselves up to it (32 MiB on some machines),
// so a test that must fill a link offers more than this, and a bound on what a link holds allows for it.
inline std::size_t socket_buffer_limit(const char* which, std::size_t fallback) {
  std::ifstream figures(std::string("/proc/sys/net/ipv4/") + which);
  std::size_t least = 0, initial = 0, most = 0;
  return figures >> least >> initial >> most ? most : fallback;
}

// What the kernel may hold of one direction of a loopback link: the sender's buffer and the receiver's.
inline std::size_t loopback_link_capacity() {
  return socket_buffer_limit("tcp_rmem", 6u << 20) + socket_buffer_limit("tcp_wmem", 4u << 20);
}

// Send buffer sizes (SO_SNDBUF) that grow as a kernel grows a socket's buffer while its peer reads nothing: each one
// more than half as large again as the last, so that a full socket becomes writable again and takes a few more
// bytes. Empty where the system caps what a process may set (net.core.wmem_max) below the last.
inline std::vector<int> growing_send_buffers(int first, int steps) {
  std::ifstream cap_figure("/proc/sys/net/core/wmem_max");
  long cap = 0;
  if (!(cap_figure >> cap)) return {};
  std::vector<int> sizes;
  for (int size = first; static_cast<int>(sizes.size()) < steps; size += size * 3 / 5) {
    if (size > cap) return {};
    sizes.push_back(size);
  }
  return sizes;
}

}  // namespace test_support
