#include "proxy/cache_root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "kern/last_error.h"
#include "kern/logger.h"
#include "proxy/cache_error.h"

namespace cache {

namespace {

// The process id the holder wrote into the lock file in the open root; empty when there is none or the file holds
// something else.
std::string holder_of(int root) {
  // Non-blocking, so that a FIFO planted under the name cannot hold the start.
  const int fd = ::openat(root, root_lock_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd == -1) return std::string();
  struct stat status {};
  char text[32];
  ssize_t length = 0;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) length = ::pread(fd, text, sizeof text - 1, 0);
  ::close(fd);
  if (length <= 0) return std::string();
  std::string pid(text, static_cast<std::size_t>(length));
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  if (pid.empty() || pid.size() > 10 || pid.front() == '0') return std::string();
  for (char c : pid)
    if (c < '0' || c > '9') return std::string();
  return pid;
}

// Best effort: the id only tells the operator who holds the root. A fresh file is moved over the old one, so a link
// or FIFO planted under the name is replaced, never written through; both live in the open root, not at its path.
void write_holder(int root, const boost::filesystem::path& file) {
  const std::string temp = std::string(root_lock_name) + "~";
  ::unlinkat(root, temp.c_str(), 0);
  const int fd = ::openat(root, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  const std::string pid = std::to_string(::getpid()) + "\n";
  bool written = fd != -1 && ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  const int code = errno;
  if (fd != -1) ::close(fd);
  written = written && ::renameat(root, temp.c_str(), root, root_lock_name) == 0;
  if (written) return;
  LOG_WARNING("[Repo] Cannot write the process id into %s, because of %s", file.c_str(),
              errno_text(fd == -1 ? code : errno).c_str());
  ::unlinkat(root, temp.c_str(), 0);
}

}  // namespace

root_lock_t::root_lock_t(const boost::filesystem::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1)
    THROW_D_EXCEPTION(cache_error, "cannot use repository root %s, because of %s", root.c_str(),
                      errno_text(errno).c_str());
  const boost::filesystem::path file = root / root_lock_name;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    const std::string holder = code == EWOULDBLOCK ? holder_of(fd) : std::string();
    ::close(fd);
    if (code != EWOULDBLOCK)
      THROW_D_EXCEPTION(cache_error, "cannot use repository root %s, because of %s", root.c_str(),
                        errno_text(code).c_str());
    if (holder.empty())
      THROW_D_EXCEPTION(cache_error, "cannot use repository root %s, because another process holds it", root.c_str());
    THROW_D_EXCEPTION(cache_error, "cannot use repository root %s, because process %s holds it", root.c_str(),
                      holder.c_str());
  }
  fd_ = fd;
  write_holder(fd_, file);
}

root_lock_t::~root_lock_t() {
  if (fd_ != -1) ::close(fd_);
}

root_lock_t::root_lock_t(root_lock_t&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

root_lock_t& root_lock_t::operator=(root_lock_t&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace cache
