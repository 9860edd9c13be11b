/*
 * Passes straight to sendfile(2), so its result and errno reach the caller unchanged.
 */
#include "io/sendfile_call.h"

#include <sys/sendfile.h>

namespace io {

ssize_t system_sendfile(int socket, int file, off_t* offset, std::size_t count) {
  return ::sendfile(socket, file, offset, count);
}

}  // namespace io
