#include "io/served_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>

#include "kern/shortage.h"

namespace io {

namespace {

[[noreturn]] void fail(const char* what) {
  throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()), what);
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

served_file::served_file(const std::string& path, changed_type on_changed)
    : served_file(AT_FDCWD, path, std::move(on_changed)) {}

served_file::served_file(int dir, const std::string& leaf, change_limit_type change_limit, changed_type on_changed)
    : served_file(dir, leaf, std::move(on_changed)) {
  change_limit_ = std::move(change_limit);
}

served_file::served_file(int dir, const std::string& leaf, changed_type on_changed)
    // Non-blocking, so that a FIFO planted under the name cannot hold the opener; only a regular file is served.
    : descriptor_(::openat(dir, leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)),
      on_changed_(std::move(on_changed)) {
  if (!descriptor_.valid()) fail("open");
  struct stat status {};
  if (::fstat(descriptor_.get(), &status) != 0) fail("fstat");
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    fail("open");
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
  modified_ = status.st_mtim;
  changed_ = status.st_ctim;
  links_ = status.st_nlink;
}

bool served_file::read(std::uint64_t offset, char* into, std::size_t count) const {
  bool whole = offset <= size_ && count <= size_ - offset;
  while (whole && count > 0) {
    const ssize_t got = ::pread(descriptor_.get(), into, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // No memory for the read fails this read alone: the file is as it was.
    if (got < 0 && is_shortage(errno)) return false;
    whole = got > 0;
    if (!whole) break;
    into += got;
    offset += static_cast<std::uint64_t>(got);
    count -= static_cast<std::size_t>(got);
  }
  // Bytes read from a file rewritten in place are as wrong as missing ones.
  const standing seen = whole ? examine() : standing::changed;
  if (seen == standing::unchanged) return true;
  if (seen == standing::changed) report_changed();
  return false;
}

served_file::standing served_file::examine() const {
  if (!descriptor_.valid()) return size_ == 0 ? standing::unchanged : standing::changed;
  struct stat status {};
  // An fstat of an open descriptor fails only for want of memory; the file may be looked at again.
  if (::fstat(descriptor_.get(), &status) != 0) return standing::unknown;
  if (static_cast<std::uint64_t>(status.st_size) != size_ || !same_time(status.st_mtim, modified_))
    return standing::changed;
  // The owner moves its limit on with each link or unlink of its own, so a link count that changed forgives nothing.
  if (change_limit_)
    return nanoseconds_of(status.st_ctim) <= change_limit_->load() ? standing::unchanged : standing::changed;
  // Another revision linking or unlinking the same data changes its change time too; only a change beyond that
  // counts (a write with its time set back, a change of owner).
  return same_time(status.st_ctim, changed_) || status.st_nlink != links_ ? standing::unchanged : standing::changed;
}

void served_file::report_changed() const {
  if (reported_.exchange(true) || !on_changed_) return;
  on_changed_(*this);
}

}  // namespace io
