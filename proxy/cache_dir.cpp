#include "proxy/cache_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kern/last_error.h"
#include "kern/text.h"
#include "proxy/cache_error.h"
#include "proxy/cache_root.h"

namespace cache {

namespace fs = boost::filesystem;

namespace {

constexpr mode_t private_dir_mode = 0700;

// Why an open directory is no place for the repository's files; empty when it is the proxy's alone.
std::string why_not_usable(int dir) {
  struct stat status {};
  if (::fstat(dir, &status) != 0) return "of " + errno_text(errno);
  return why_not_private(status);
}

// Why step could not be opened below dir as a directory: a link or something else in its place, or the error.
std::string why_not_opened(int dir, const std::string& step, int code) {
  struct stat status {};
  if (::fstatat(dir, step.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(status.st_mode)) return "a symbolic link is in its place";
    if (!S_ISDIR(status.st_mode)) return "something else is in its place";
  }
  return "of " + errno_text(code);
}

}  // namespace

int open_below(int dir, const std::string& leaf, int flags, unsigned mode) {
  int fd = -1;
  do {
    fd = ::openat(dir, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

repo_dir_t::repo_dir_t(fs::path anchor, std::vector<std::string> steps)
    : anchor_(std::move(anchor)), steps_(std::move(steps)), path_(anchor_) {
  for (const std::string& step : steps_) path_ /= step;
}

repo_dir_t repo_dir_t::revision_of(const fs::path& root, const std::string& name, std::uint64_t revision) {
  return repo_dir_t(root, {name, u64_to_string(revision)});
}

io::unique_fd repo_dir_t::open_steps(std::size_t count, bool create, std::string& why) const {
  // The anchor alone is opened by name: the root may be a link of ours, and its whole path was checked at start.
  io::unique_fd dir(::open(anchor_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::path at = anchor_;
  if (!dir.valid()) {
    const int code = errno;
    why = "cannot use " + at.string() + ", because of " + errno_text(code);
    errno = code;
    return dir;
  }
  std::string unusable = why_not_usable(dir.get());
  for (std::size_t i = 0; unusable.empty() && i < count; ++i) {
    const std::string& step = steps_[i];
    at /= step;
    const char* const verb = create ? "cannot create " : "cannot use ";
    if (create && ::mkdirat(dir.get(), step.c_str(), private_dir_mode) != 0 && errno != EEXIST) {
      const int code = errno;
      why = verb + at.string() + ", because of " + errno_text(code);
      errno = code;
      return io::unique_fd();
    }
    io::unique_fd next(open_below(dir.get(), step, O_RDONLY | O_DIRECTORY));
    if (!next.valid()) {
      const int code = errno;
      why = verb + at.string() + ", because " + why_not_opened(dir.get(), step, code);
      errno = code;
      return next;
    }
    unusable = why_not_usable(next.get());
    dir = std::move(next);
  }
  if (unusable.empty()) return dir;
  why = "cannot use " + at.string() + ", because " + unusable;
  errno = EACCES;
  return io::unique_fd();
}

io::unique_fd repo_dir_t::open(bool create) const {
  std::string why;
  io::unique_fd dir = open_steps(steps_.size(), create, why);
  if (!dir.valid()) THROW_D_EXCEPTION(cache_error, "%s", why.c_str());
  return dir;
}

bool repo_dir_t::remove() const {
  // Its anchor is never its own to delete.
  if (steps_.empty()) {
    errno = EINVAL;
    return false;
  }
  std::string why;
  const io::unique_fd parent = open_steps(steps_.size() - 1, false, why);
  if (!parent.valid()) return errno == ENOENT;
  const std::string& leaf = steps_.back();
  const int fd = open_below(parent.get(), leaf, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno == ENOENT;
  if (!why_not_usable(fd).empty()) {
    ::close(fd);
    errno = EACCES;
    return false;
  }
  DIR* const listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return false;
  }
  // Only what lies in the directory itself goes: unlinkat takes a link, never its target, and refuses a
  // directory, which is no file of the repository and stays with its parent.
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) failure = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) failure = errno;
  }
  ::closedir(listing);
  if (failure == 0 && ::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) failure = errno;
  errno = failure;
  return failure == 0;
}

}  // namespace cache
