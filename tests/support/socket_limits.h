#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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

// Lowers the descriptor limit to the descriptors open now, so that the next descriptor the process asks for is
// refused (EMFILE); restores it when gone.
class descriptor_limit_t {
 public:
  descriptor_limit_t() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~descriptor_limit_t() { restore(); }
  descriptor_limit_t(const descriptor_limit_t&) = delete;
  descriptor_limit_t& operator=(const descriptor_limit_t&) = delete;
  void restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_;
};

}  // namespace test_support
