#pragma once

#include <memory>

#include "kern/mutex.h"
#include "kern/noncopyable.h"

// Condition variable over a mutex_t. A signal with no waiter is lost, and a wait may return without a signal meant
// for it: callers test their condition again after every wait. There is no timed wait.
class condvar_t : private noncopyable_t {
 public:
  // broadcast_mode: signal wakes every thread waiting at that moment; otherwise it wakes one.
  explicit condvar_t(bool broadcast_mode);
  // Neither wakes nor waits for threads still inside wait.
  virtual ~condvar_t();

  // The caller holds m; returns with m held again, also when it throws.
  void wait(mutex_t& m);
  // Callers hold the mutex their waiters use. A broadcast returns only after every thread it released has been
  // counted out; they do that before taking the mutex again, so holding it here cannot block them.
  void signal();

 private:
  struct impl_t;
  std::unique_ptr<impl_t> impl_;
  const bool broadcast_mode_;
};
