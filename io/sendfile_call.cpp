#include "io/sendfile_call.h"

#include <sys/sendfile.h>

#include <cerrno>

namespace io {

ssize_t system_sendfile(int socket, int file, off_t* offset, std::size_t count) {
  return ::sendfile(socket, file, offset, count);
}

bool sendfile_refused(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace io
