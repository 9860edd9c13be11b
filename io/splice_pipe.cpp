#include "io/splice_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

namespace io {

namespace {

// What a pipe holds unless told otherwise.
constexpr std::size_t default_capacity = 65536;
// Fewer, larger splices for bulk transfers; the system keeps the default for a user who holds many pipe pages.
constexpr int wanted_capacity = 262144;
// The system counts a pipe's size in pages.
constexpr std::size_t page_size = 4096;

std::size_t pages_of(std::size_t bytes) {
  return (bytes + page_size - 1) / page_size;
}

}  // namespace

splice_pipe::splice_pipe() {
  if (::pipe2(ends_, O_NONBLOCK | O_CLOEXEC) != 0)
    throw boost::system::system_error(errno, boost::system::system_category(), "pipe2");
  const int grown = ::fcntl(ends_[1], F_SETPIPE_SZ, wanted_capacity);
  const int size = grown > 0 ? grown : ::fcntl(ends_[1], F_GETPIPE_SZ);
  capacity_ = size > 0 ? static_cast<std::size_t>(size) : default_capacity;
}

splice_pipe::~splice_pipe() {
  ::close(ends_[0]);
  ::close(ends_[1]);
  if (allowance_) allowance_->give_back(grown_pages_);
}

bool splice_pipe::grow(std::size_t capacity, const std::shared_ptr<pipe_page_allowance>& allowance) {
  if (capacity <= capacity_) return true;
  if (growth_refused_ || (allowance_ && allowance_ != allowance)) return false;
  const std::size_t pages = pages_of(capacity) - pages_of(capacity_);
  if (!allowance->take(pages)) return false;
  // Refused past fs.pipe-max-size, or for a user already over the soft limit: the pipe keeps what it holds either
  // way.
  const int size = ::fcntl(ends_[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  if (size <= 0 || static_cast<std::size_t>(size) <= capacity_) {
    allowance->give_back(pages);
    growth_refused_ = true;
    return false;
  }
  // What was taken stays counted, even where the system rounded the size up.
  const std::size_t added = std::min(pages, pages_of(static_cast<std::size_t>(size)) - pages_of(capacity_));
  if (added < pages) allowance->give_back(pages - added);
  allowance_ = allowance;
  grown_pages_ += added;
  capacity_ = static_cast<std::size_t>(size);
  return true;
}

}  // namespace io
