#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "kern/file_logger.h"
#include "kern/last_error.h"

namespace {

constexpr size_t copy_block_bytes = 16384;

// zlib's text for the stream, with the system's when zlib says the system failed.
std::string zlib_failure_text(gzFile stream) {
  int code = Z_ERRNO;
  // gzdopen fails only for want of memory or a usable descriptor, both system failures.
  const char* text = stream ? gzerror(stream, &code) : zError(Z_ERRNO);
  std::string reason = text ? text : "";
  if (code == Z_ERRNO) reason += " (" + get_last_error() + ")";
  return reason;
}

// Closes its descriptor unless it was handed on.
class descriptor_holder_t {
 public:
  explicit descriptor_holder_t(int fd) : fd_(fd) {}
  ~descriptor_holder_t() {
    if (fd_ != -1) ::close(fd_);
  }
  descriptor_holder_t(const descriptor_holder_t&) = delete;
  descriptor_holder_t& operator=(const descriptor_holder_t&) = delete;

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

ssize_t read_block(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

void file_logger_t::compress(guard_ptr guard, const std::string& source, const std::string& target) {
  try {
    compress_file(source, target);
  } catch (const std::exception& failure) {
    try {
      report_from_worker("[Logger] Cannot compress file \"%s\" because of %s", source.c_str(), failure.what());
    } catch (...) {
    }
  }
  // Last: once the guard is gone the destructor may run, so nothing of this object is touched afterwards.
  guard.reset();
}

void file_logger_t::compress_file(const std::string& source, const std::string& target) {
  descriptor_holder_t input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() == -1) {
    report_from_worker("[Logger] Cannot open file \"%s\" because of %s", source.c_str(), get_last_error().c_str());
    return;
  }
  descriptor_holder_t output(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (output.get() == -1) {
    report_from_worker("[Logger] Cannot create file \"%s\" because of %s", target.c_str(), get_last_error().c_str());
    return;
  }
  gzFile stream = gzdopen(output.get(), "wb9");
  if (!stream) {
    report_from_worker("[Logger] Cannot create compressed file \"%s\" because of %s", target.c_str(),
                       zlib_failure_text(nullptr).c_str());
    return;
  }
  output.release();  // gzclose closes it

  bool failed = false;
  std::unique_ptr<char[]> buffer(new char[copy_block_bytes]);
  for (ssize_t got; !failed && (got = read_block(input.get(), buffer.get(), copy_block_bytes)) != 0;) {
    if (got < 0) {
      report_from_worker("[Logger] File \"%s\" written partially because of cannot read file \"%s\" because of %s",
                         target.c_str(), source.c_str(), get_last_error().c_str());
      failed = true;
      break;
    }
    const char* rest = buffer.get();
    for (size_t left = static_cast<size_t>(got); left > 0;) {
      int taken = gzwrite(stream, rest, static_cast<unsigned>(left));
      if (taken <= 0) {
        report_from_worker("[Logger] Unable to write into file \"%s\" because of %s", target.c_str(),
                           zlib_failure_text(stream).c_str());
        failed = true;
        break;
      }
      rest += taken;
      left -= static_cast<size_t>(taken);
    }
  }
  ::close(input.release());
  buffer.reset();
  // The last compressed block reaches the disk only here: removing the source after a failed close would
  // leave nothing but a truncated stream.
  int closed = gzclose(stream);
  if (closed != Z_OK && !failed) {
    std::string reason = zError(closed);
    if (closed == Z_ERRNO) reason += " (" + get_last_error() + ")";
    report_from_worker("[Logger] Unable to write into file \"%s\" because of %s", target.c_str(), reason.c_str());
    failed = true;
  }

  const std::string& doomed = failed ? target : source;
  if (::unlink(doomed.c_str()) != 0)
    report_from_worker("[Logger] Unable to remove file \"%s\" because of %s", doomed.c_str(), get_last_error().c_str());
}
