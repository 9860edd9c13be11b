#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "io/unique_fd.h"

namespace io {

// Where a served file's bytes go through user space they are read in pieces of this size, each piece kept until its
// write completes.
constexpr std::size_t file_piece_size = 64 * 1024;

// A file time as change limits count it: nanoseconds since the epoch.
inline std::int64_t nanoseconds_of(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// A served file found shorter or changed while its bytes were read for a link: the link fails as on a failed write,
// and the file's owner has been told through the file's change report.
class file_changed_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file served as it lies on disk, through its descriptor only: writers send straight from it, and whoever needs the
// bytes themselves reads them. Another process may shrink or rewrite the file meanwhile, so nothing maps it (touching
// a mapping past a shrunk end ends the process); every read and every finished send checks the file against what it
// was when opened. Opening it is blocking disk work; the descriptor is released with the object.
class served_file : boost::noncopyable {
 public:
  // Runs once, on the thread that found the file changed, when a read or a send did; must not throw.
  typedef std::function<void(const served_file&)> changed_type;
  // The latest change time (nanoseconds since the epoch) the file's owner accounts for: its own links and unlinks of
  // the same data move it on. A later change time is another writer's.
  typedef std::shared_ptr<const std::atomic<std::int64_t>> change_limit_type;

  // An empty file: nothing to open, nothing to read.
  served_file() = default;
  // Opens path read-only without following a symbolic link. Throws boost::system::system_error.
  explicit served_file(const std::string& path, changed_type on_changed = changed_type());
  // The same for leaf inside the open directory dir, so that nothing above the file is resolved again.
  served_file(int dir, const std::string& leaf, changed_type on_changed = changed_type());
  // The same, checked against the owner's change limit instead of the change time it was opened with.
  served_file(int dir, const std::string& leaf, change_limit_type change_limit, changed_type on_changed);

  bool is_open() const { return descriptor_.valid(); }
  int descriptor() const { return descriptor_.get(); }
  std::uint64_t size() const { return size_; }
  // When the contents were last written, as the file was opened.
  const timespec& modified() const { return modified_; }
  // When the file last changed in any way (contents, times, links), as it was opened.
  const timespec& changed() const { return changed_; }

  // What a look at the open descriptor says of the file: unknown when the look itself failed (errno set), which says
  // nothing about the file.
  enum class standing { unchanged, changed, unknown };

  // Fills count bytes from offset; false when the file is shorter or changed since it was opened (and reports it),
  // or when the read failed for want of memory (errno set; nothing reported, the file may be read again).
  bool read(std::uint64_t offset, char* into, std::size_t count) const;
  // The file as it was opened: same size, same contents' time and no other change; with a change limit, no change
  // later than the limit, else none beyond its links. No disk work beyond an fstat of the open descriptor.
  standing examine() const;
  bool unchanged() const { return examine() == standing::unchanged; }
  // A reader or sender found the file changed under it; the owner hears of it once.
  void report_changed() const;

 private:
  unique_fd descriptor_;
  std::uint64_t size_ = 0;
  timespec modified_{};
  timespec changed_{};
  nlink_t links_ = 0;
  change_limit_type change_limit_;
  changed_type on_changed_;
  mutable std::atomic<bool> reported_{false};
};

}  // namespace io
