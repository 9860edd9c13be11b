/*
 * Sets close-on-exec on a descriptor that is already open, and reports a failure through error
 * instead of throwing.
 */
#include "io/close_on_exec.h"

#include <fcntl.h>

namespace io {

void set_close_on_exec(int descriptor, boost::system::error_code& error) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  // The other descriptor flags are read first and kept.
  if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) < 0) {
    error = boost::system::error_code(errno, boost::system::system_category());
    return;
  }
  error = boost::system::error_code();
}

}  // namespace io
