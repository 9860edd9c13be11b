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

// The process id the holder wrote into the lock file; empty when there is none yet or the file holds something else.
std::string holder_of(int fd) {
  char text[32];
  const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
  if (length <= 0) return std::string();
  std::string pid(text, static_cast<std::size_t>(length));
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  if (pid.empty() || pid.size() > 10 || pid.front() == '0') return std::string();
  for (char c : pid)
    if (c < '0' || c > '9') return std::string();
  return pid;
}

}  // namespace

root_lock_t::root_lock_t(const boost::filesystem::path& root) {
  const boost::filesystem::path file = root / root_lock_name;
  // Non-blocking, so that a FIFO planted under the name cannot hold the start.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd == -1)
    THROW_D_EXCEPTION(cache_error, "cannot use repository root %s, because of %s", root.c_str(),
                      errno_text(errno).c_str());
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    THROW_D_EXCEPTION(cache_error, "cannot use repository root %s, because %s is not a regular file", root.c_str(),
                      file.c_str());
  }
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
  // The id only tells the operator who holds the root; the lock works without it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    LOG_WARNING("[Repo] Cannot write the process id into %s, because of %s", file.c_str(), errno_text(errno).c_str());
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
