/*
 * Keeps the auto-reset event in a non-blocking eventfd counter: signal adds one, and wait
 * alternates a read attempt with a poll for readability until a read succeeds or the deadline
 * passes. Errors other than EAGAIN and EINTR throw sync_exception.
 */
#include "kern/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "kern/exception.h"
#include "kern/last_error.h"

event_t::event_t(bool initially_set) : fd_(-1) {
  TRACE_FRAME();
  // Non-blocking, so that of several waiters woken by one signal only the one whose read empties the counter returns.
  fd_ = eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) THROW_D_EXCEPTION(sync_exception, "cannot create event because of %s", get_last_error().c_str());
}

event_t::~event_t() {
  close(fd_);
}

void event_t::signal() {
  TRACE_FRAME();
  const uint64_t one = 1;
  if (write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return;
  THROW_D_EXCEPTION(sync_exception, "cannot signal to event because of %s", get_last_error().c_str());
}

bool event_t::wait(uint32_t milliseconds) {
  TRACE_FRAME();
  using clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a wake-up by EINTR or by a waiter that won the read shortens
  // the rest of the wait instead of restarting it.
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    uint64_t count;
    // A read takes the whole counter, which is the reset.
    if (read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) return true;
    if (errno != EAGAIN && errno != EINTR)
      THROW_D_EXCEPTION(sync_exception, "cannot wait event because of %s", get_last_error().c_str());

    int timeout = -1;
    if (milliseconds != infinite) {
      // Rounding up keeps 0.3 ms left from becoming a poll of 0 that would spin; at zero or below
      // the wait times out.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return false;
      // A finite limit can reach 4294967294 ms, beyond what poll takes; a clamped poll that times
      // out just loops and measures again.
      timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, timeout) < 0 && errno != EINTR)
      THROW_D_EXCEPTION(sync_exception, "cannot wait event because of %s", get_last_error().c_str());
  }
}

uint32_t event_t::limit_milliseconds(int64_t milliseconds) {
  // For example, -5 gives 0, a poll, and 2^32 gives infinite.
  if (milliseconds < 0) return 0;
  if (milliseconds >= static_cast<int64_t>(infinite)) return infinite;
  return static_cast<uint32_t>(milliseconds);
}
