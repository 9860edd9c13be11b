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

}  // namespace

splice_pipe::splice_pipe() {
  if (::pipe2(ends_, O_NONBLOCK | O_CLOEXEC) != 0)
    throw boost::system::system_error(errno, boost::system::system_category(), "pipe2");
  const int size = ::fcntl(ends_[1], F_GETPIPE_SZ);
  capacity_ = size > 0 ? static_cast<std::size_t>(size) : default_capacity;
}

splice_pipe::~splice_pipe() {
  ::close(ends_[0]);
  ::close(ends_[1]);
}

}  // namespace io
