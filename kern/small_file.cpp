/*
 * Reads through one descriptor in 4096-byte chunks until the limit, end of file or an error, then
 * trims the text to limit bytes.
 */
#include "kern/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

std::string read_small_file(const char* path, size_t limit) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return text;
  char buffer[4096];
  while (text.size() < limit) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text.size() > limit ? text.substr(0, limit) : text;
}
