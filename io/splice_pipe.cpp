#include "io/splice_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

namespace io {

namespace {

// What a pipe holds unless told otherwise.
constexpr std::size_t default_capacity = 65536;
// Fewer, larger splices for bulk transfers; the system keeps the default for a user who holds many pipe pages.
constexpr int wanted_capacity = 262144;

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
}

}  // namespace io
