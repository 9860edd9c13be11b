#pragma once

#include "kern/if_root.h"

// The one lock interface of the base runtime. Every take is paired with one unlock on the same thread.
class if_lock_t : public virtual if_root_t {
 public:
  // Locks without a shared mode take themselves exclusively.
  virtual void slock() { xlock(); }
  virtual void xlock() = 0;
  virtual void unlock() = 0;
};
