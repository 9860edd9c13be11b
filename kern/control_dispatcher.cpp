/*
 * Turns SIGTERM into a stop call on a handler, on a thread of its own. The constructor blocks
 * SIGTERM for the calling thread and takes it through a signalfd. An eventfd lets set_handler and
 * the destructor wake the thread's poll, so it rereads the handler and the quit flag under the
 * lock. Each whole signal record read becomes one call of the handler with service_control::stop,
 * and its exceptions are reported, not passed on.
 */
#include "kern/control_dispatcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kern/failure_report.h"
#include "kern/fault_stack.h"
#include "kern/logger.h"
#include "kern/service_codes.h"

namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void close_if_open(int fd) {
  if (fd != -1) ::close(fd);
}

}  // namespace

control_dispatcher_t::control_dispatcher_t() {
  sigset_t stop_signal;
  sigemptyset(&stop_signal);
  sigaddset(&stop_signal, SIGTERM);
  // The mask is set before the thread starts, so the new thread inherits it and a SIGTERM aimed at
  // either thread goes to the signalfd rather than being acted on by default.
  int rc = pthread_sigmask(SIG_BLOCK, &stop_signal, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
  try {
    signal_fd_ = ::signalfd(-1, &stop_signal, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ == -1) throw_errno("signalfd");
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ == -1) throw_errno("eventfd");
    thread_ = std::thread([this] {
      fault_stack_t fault_stack;
      run();
    });
  } catch (...) {
    // The thread is built last, so on any throw here it has not started and only the descriptors
    // need closing.
    close_if_open(signal_fd_);
    close_if_open(wake_fd_);
    throw;
  }
}

control_dispatcher_t::~control_dispatcher_t() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // quit_ is set under the lock before the wake, so the pass that the wake starts reads it and
    // returns before join.
    quit_ = true;
  }
  wake();
  thread_.join();
  close_if_open(signal_fd_);
  close_if_open(wake_fd_);
}

void control_dispatcher_t::set_handler(handler_t handler) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    handler_ = std::move(handler);
  }
  wake();
}

void control_dispatcher_t::wake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  static_cast<void>(ignored);
}

void control_dispatcher_t::run() {
  for (;;) {
    handler_t handler;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (quit_) return;
      // The handler is copied, so it runs outside the lock while set_handler may replace it.
      handler = handler_;
    }
    // Until a handler exists the signal descriptor is not watched, so a SIGTERM waits for it.
    pollfd watched[2] = {{wake_fd_, POLLIN, 0}, {handler ? signal_fd_ : -1, POLLIN, 0}};
    // A failed poll, such as one cut short by a signal, only starts another pass.
    if (::poll(watched, 2, -1) < 0) continue;
    if (watched[0].revents & POLLIN) {
      uint64_t count;
      // Reading resets the eventfd counter to zero, so several wakes made before this pass become
      // one.
      ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
      static_cast<void>(ignored);
    }
    if (!(watched[1].revents & POLLIN)) continue;
    signalfd_siginfo info;
    // A short or failed read, such as when nothing is pending on the nonblocking descriptor, calls
    // no handler.
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    try {
      handler(service_control::stop);
    }
    VELMOD_CATCH_AND_REPORT(log_level::error, "Service control handler failed")
  }
}
