#pragma once

#include "kern/if_lock.h"
#include "kern/noncopyable.h"

// Excludes nobody: the global log lock only brackets each log call; the loggers serialise what needs it themselves.
class log_mutex_t : public if_lock_t, private noncopyable_t {
 public:
  void xlock() override {}
  void unlock() override {}
};
