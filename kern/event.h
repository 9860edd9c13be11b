#pragma once

#include <cstdint>

#include "kern/timegap.h"

// Auto-reset event: a successful wait consumes the signal, one signal releases at most one waiting thread, and
// signals do not count up. Safe to signal from a signal handler.
class event_t {
 public:
  // Wait limit without end.
  static constexpr uint32_t infinite = 0xFFFFFFFF;

  explicit event_t(bool initially_set);
  ~event_t();
  event_t(const event_t&) = delete;
  event_t& operator=(const event_t&) = delete;

  // Async-signal-safe: one write(2).
  void signal();
  // Waits up to milliseconds (0 polls, infinite has no end); true when the event was set, and the wait reset it.
  bool wait(uint32_t milliseconds);
  bool wait(timegap_t limit) { return wait(limit_milliseconds(limit.in_units_at_least_one(-3, 0))); }

  // Readable while the event is set, for a wait beside other descriptors; only wait consumes the signal.
  int descriptor() const { return fd_; }

  // The milliseconds a wait limit of any span stands for: negative polls, anything from infinite on has no end.
  static uint32_t limit_milliseconds(int64_t milliseconds);

 private:
  int fd_;
};
