#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "kern/noncopyable.h"

// The service's control dispatcher: a thread that waits for SIGTERM, the stop request of the service manager, and
// hands the stop control to the registered handler, on its own thread. A SIGTERM that arrives before a handler is
// registered stays pending until one is.
//
// SIGTERM is read through a signalfd, which sees it only while every thread of the process blocks it: the
// constructor blocks it in the calling thread, and every thread started from there on inherits the block. It is left
// blocked after the dispatcher ends: the process is leaving, and a late SIGTERM must not end it by its default action.
class control_dispatcher_t : private noncopyable_t {
 public:
  using handler_t = std::function<void(uint32_t control)>;

  // Throws std::system_error when the signal descriptor, the wake-up descriptor or the thread cannot be made.
  control_dispatcher_t();
  // Stops and joins the thread.
  ~control_dispatcher_t();

  void set_handler(handler_t handler);

 private:
  void run();
  void wake();

  int signal_fd_ = -1;
  int wake_fd_ = -1;
  // Guards handler_ and quit_; the handler itself is called outside it.
  std::mutex lock_;
  handler_t handler_;
  bool quit_ = false;
  std::thread thread_;
};
