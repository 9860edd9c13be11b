/*
 * Sorts a failed kernel copy's errno into a fallback or a real failure.
 */
#include "io/kernel_copy.h"

#include <cerrno>

namespace io {

bool kernel_copy_refused(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace io
