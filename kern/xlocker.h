#pragma once

#include "kern/if_lock.h"

// Holds a lock exclusively for its own lifetime. Held by a shared pointer, it keeps the lock taken until the last
// holder lets go, on whatever thread that is.
class xlocker_t {
 public:
  explicit xlocker_t(if_lock_t& lock) : lock_(lock) { lock_.xlock(); }
  ~xlocker_t() { lock_.unlock(); }
  xlocker_t(const xlocker_t&) = delete;
  xlocker_t& operator=(const xlocker_t&) = delete;

 private:
  if_lock_t& lock_;
};
