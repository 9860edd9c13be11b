#include "kern/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "kern/exception.h"
#include "kern/last_error.h"
#include "kern/trace_frame.h"

void file_t::split_full_path() {
  TRACE_FRAME();
  if (full_path.empty()) THROW_BUG("empty fullpath");

  size_t separator = full_path.find_last_of("/\\");
  if (separator == std::string::npos) {
    directory.clear();
    name = full_path;
  } else {
    directory = full_path.substr(0, separator);
    name = full_path.substr(separator + 1);
  }

  // A reused file_t must not keep the extension of its previous path.
  extension.clear();
  dot_position = std::string::npos;
  if (name.empty()) return;
  // Trailing dots do not end an extension: "file.txt.." has the extension "txt".
  size_t last = name.size() - 1;
  while (last > 0 && name[last] == '.') --last;
  size_t dot = name.rfind('.', last);
  if (dot == std::string::npos) return;
  dot_position = dot;
  extension = name.substr(dot + 1, last - dot);
}

bool file_t::stat() {
  status_failed = ::stat(full_path.c_str(), &status) != 0;
  return !status_failed;
}

namespace {

// One read call moves at most this much; larger blocks are refused before anything is allocated.
constexpr uint64_t largest_block = 0xFFFFFFFFu;

class descriptor_closer {
 public:
  explicit descriptor_closer(int fd) : fd_(fd) {}
  ~descriptor_closer() { ::close(fd_); }
  descriptor_closer(const descriptor_closer&) = delete;
  descriptor_closer& operator=(const descriptor_closer&) = delete;

 private:
  int fd_;
};

// Gives the buffer back its old size unless the read completes, so a failed read leaves no garbage behind.
class growth_guard {
 public:
  explicit growth_guard(mbuf_t& buffer) : buffer_(buffer), old_size_(buffer.size) {}
  ~growth_guard() {
    if (!committed_) buffer_.size = old_size_;
  }
  growth_guard(const growth_guard&) = delete;
  growth_guard& operator=(const growth_guard&) = delete;
  void commit() { committed_ = true; }

 private:
  mbuf_t& buffer_;
  size_t old_size_;
  bool committed_ = false;
};

// The error text of a failed file call whose error number may have been changed since, or never set.
std::string failure_text(int error_number) {
  errno = error_number;
  return get_last_error();
}

// The system says "not found" both for a missing file and for a missing directory on its path; only the
// first one is a missing file.
bool directory_exists_for(const char* name) {
  const char* slash = std::strrchr(name, '/');
  if (!slash) return true;
  std::string directory(name, slash - name);
  if (directory.empty()) directory = "/";
  struct stat status {};
  return ::stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

void file2mbuf_int(mbuf_t& buffer, const char* name, uint64_t offset, uint64_t length) {
  TRACE_FRAME();
  if (length != whole_file && length > largest_block)
    THROW_D_EXCEPTION(io_error_exception, "requested block of file \"%s\" is too big", name);

  // Non-blocking only so that a FIFO cannot hang the open; regular files ignore it.
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int error_number = errno;
    if (error_number == ENOENT && directory_exists_for(name))
      THROW_D_EXCEPTION(noent_exception, "cannot open file \"%s\" because of %s", name,
                        failure_text(error_number).c_str());
    THROW_D_EXCEPTION(io_error_exception, "cannot open file \"%s\" because of %s", name,
                      failure_text(error_number).c_str());
  }
  descriptor_closer closer(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  struct stat status {};
  if (::fstat(fd, &status) != 0)
    THROW_D_EXCEPTION(io_error_exception, "cannot get information about file \"%s\" because of %s", name,
                      failure_text(errno).c_str());
  if (S_ISDIR(status.st_mode))
    THROW_D_EXCEPTION(io_error_exception, "cannot open file \"%s\" because of %s", name, failure_text(EISDIR).c_str());
  uint64_t size = static_cast<uint64_t>(status.st_size);

  if (length == whole_file) {
    if (size > largest_block) THROW_D_EXCEPTION(io_error_exception, "requested block of file \"%s\" is too big", name);
    length = size;
  }

  if (offset != 0) {
    off_t position = offset > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<off_t>(offset);
    if (position < 0 || ::lseek(fd, position, SEEK_SET) < 0)
      THROW_D_EXCEPTION(io_error_exception, "cannot set file \"%s\" read pointer because of %s", name,
                        failure_text(position < 0 ? EINVAL : errno).c_str());
  }

  if (offset > size || length > size - offset)
    THROW_D_EXCEPTION(invalid_io_range_exception, "cannot read after end of file \"%s\"", name);

  growth_guard guard(buffer);
  char* room = buffer.grow(buffer.size + static_cast<size_t>(length));
  // read() moves less than 2 GiB per call on Linux, so a large block takes several calls.
  uint64_t got = 0;
  while (got < length) {
    ssize_t n = ::read(fd, room + got, static_cast<size_t>(length - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      THROW_D_EXCEPTION(io_error_exception, "cannot read file \"%s\" because of %s", name, failure_text(errno).c_str());
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  if (got < length) THROW_D_EXCEPTION(invalid_io_range_exception, "short data has been readed from file \"%s\"", name);
  guard.commit();
}

void file2mbuf(mbuf_t& buffer, const char* name, uint64_t offset, uint64_t length) {
  TRACE_FRAME();
  try {
    file2mbuf_int(buffer, name, offset, length);
  } catch (d_exception_t_shell_t&) {
    throw;
  } catch (std::bad_alloc&) {
    THROW_D_EXCEPTION(io_error_exception, "cannot open file \"%s\" because of %s", name,
                      "no enough memory to store entire file");
  } catch (std::exception& e) {
    THROW_D_EXCEPTION(io_error_exception, "cannot open file \"%s\" because of %s", name, e.what());
  }
}

void file2mbuf(mbuf_t& buffer, const lstr_t& name, uint64_t offset, uint64_t length) {
  TRACE_FRAME();
  std::string terminated = name.data ? std::string(name.data, name.length) : std::string();
  file2mbuf(buffer, terminated.c_str(), offset, length);
}

mbuf_t file2mbuf(const lstr_t& name) {
  mbuf_t buffer;
  file2mbuf(buffer, name, 0, whole_file);
  return buffer;
}
