#pragma once

#include <pthread.h>

#include "kern/if_lock.h"
#include "kern/noncopyable.h"

// An unnamed in-process mutex. The holder may take it again; each take needs its own unlock.
class mutex_t : public if_lock_t, private noncopyable_t {
 public:
  mutex_t();
  ~mutex_t() override;

  void xlock() override;
  // A release by a thread that does not hold the mutex is ignored, as callers on unwinding paths cannot act on it.
  void unlock() override;

 private:
  pthread_mutex_t mutex_;
};
