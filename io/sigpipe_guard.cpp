#include "io/sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace io {

bool sigpipe_ignored() {
  struct sigaction current {};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

sigpipe_guard::sigpipe_guard() {
  sigemptyset(&pipe_signal_);
  sigaddset(&pipe_signal_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_);
}

sigpipe_guard::~sigpipe_guard() {
  const int error = errno;
  // Only a write that failed with EPIPE raised one; the signal is thread-directed, so it waits for this thread.
  if (error == EPIPE) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe_signal_, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = error;
}

}  // namespace io
