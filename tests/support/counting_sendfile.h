#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "io/sendfile_call.h"

namespace test_support {

// Stands in for sendfile(2) on a link's I/O threads: counts what went and how often the socket was full, cuts each
// call to at most cap bytes when set (partial sends), and refuses every call as a socket family without sendfile
// would while refuse is set.
class counting_sendfile_t : public io::sendfile_call {
 public:
  explicit counting_sendfile_t(std::size_t cap = 0, bool refuse = false) : cap_(cap), refuse_(refuse) {}

  ssize_t send(int socket, int file, off_t* offset, std::size_t count) override {
    ++calls;
    if (refuse_) {
      errno = EINVAL;
      return -1;
    }
    const ssize_t sent = io::system_sendfile(socket, file, offset, cap_ != 0 ? std::min(count, cap_) : count);
    if (sent > 0) bytes += static_cast<std::uint64_t>(sent);
    if (sent < 0 && errno == EAGAIN) ++would_block;
    return sent;
  }

  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> would_block{0};

 private:
  const std::size_t cap_;
  const bool refuse_;
};

}  // namespace test_support
