#pragma once

#include <sys/types.h>

#include <cstddef>

namespace io {

// What a connection sends a file's bytes with: sendfile(2) itself, unless a test stands in for it. Called on the
// connection's strand with the socket non-blocking; gives what sendfile gives, errno included.
class sendfile_call {
 public:
  virtual ssize_t send(int socket, int file, off_t* offset, std::size_t count) = 0;

 protected:
  ~sendfile_call() = default;
};

ssize_t system_sendfile(int socket, int file, off_t* offset, std::size_t count);

}  // namespace io
