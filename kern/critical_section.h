#pragma once

#include <pthread.h>

#include "kern/if_lock.h"
#include "kern/noncopyable.h"

// The ordinary in-process lock. The holder may take it again; each take needs its own unlock.
class critical_section_t : public if_lock_t, private noncopyable_t {
 public:
  critical_section_t();
  ~critical_section_t() override;

  void xlock() override;
  void unlock() override;

 private:
  pthread_mutex_t mutex_;
};
