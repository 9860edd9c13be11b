#pragma once

namespace io {

// splice(2) or sendfile(2) failed because the socket's family, or the file's, cannot take part: the bytes go by
// ordinary reads and writes instead.
bool kernel_copy_refused(int error);

}  // namespace io
