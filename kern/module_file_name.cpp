#include "kern/module_file_name.h"

#include <unistd.h>

#include <vector>

std::string get_module_file_name() {
  // readlink gives no length up front: a result that fills the buffer may be cut, so try again larger.
  for (size_t size = 256; size <= 65536; size *= 2) {
    std::vector<char> path(size);
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < path.size()) return std::string(path.data(), static_cast<size_t>(length));
  }
  return std::string();
}
