/*
 * Implements a reader-writer lock on a guard mutex and two condition variables. state_ counts the
 * readers holding the lock, is -1 while a writer holds it and 0 when free. The waiting counters
 * tell unlock whom to wake. A per-lock preference, or else the process-wide flag, decides whether
 * waiting writers block new readers.
 */
#include "kern/rwlock.h"

#include <cstdlib>

#include "kern/trace_frame.h"
#include "kern/xlocker.h"

bool rwlock_writers_first_from_environment() {
  return std::getenv("VELMO_RWLOCK_READPREFERED") != nullptr;
}

// Set from the environment by the base runtime before any other static object is built.
bool rwlock_writers_first = false;

rwlock_t::rwlock_t(rwlock_preference_t preference) : preference_(preference) {}

bool rwlock_t::writers_first() const {
  switch (preference_) {
    case rwlock_preference_t::writers_first:
      return true;
    case rwlock_preference_t::readers_first:
      return false;
    case rwlock_preference_t::process_default:
      break;
  }
  return rwlock_writers_first;
}

void rwlock_t::slock() {
  TRACE_FRAME();
  xlocker_t lock(guard_);
  // Under writer preference a reader also waits while any writer waits, even if only readers hold
  // the lock.
  while (state_ < 0 || (writers_first() && waiting_writers_ > 0)) {
    ++waiting_readers_;
    try {
      readers_cv_.wait(guard_);
    } catch (...) {
      --waiting_readers_;
      throw;
    }
    --waiting_readers_;
  }
  ++state_;
}

void rwlock_t::xlock() {
  TRACE_FRAME();
  xlocker_t lock(guard_);
  while (state_ != 0) {
    ++waiting_writers_;
    try {
      writers_cv_.wait(guard_);
    } catch (...) {
      --waiting_writers_;
      throw;
    }
    --waiting_writers_;
  }
  state_ = -1;
}

void rwlock_t::unlock() {
  TRACE_FRAME();
  xlocker_t lock(guard_);
  if (state_ > 0)
    --state_;
  else if (state_ == -1)
    state_ = 0;

  if (writers_first()) {
    if (waiting_writers_ > 0) {
      // A writer is woken only once the last reader leaves; until then nobody is signalled.
      if (state_ == 0) writers_cv_.signal();
    } else if (waiting_readers_ > 0) {
      readers_cv_.signal();
    }
  } else {
    if (waiting_readers_ > 0)
      readers_cv_.signal();
    else if (waiting_writers_ > 0 && state_ == 0)
      writers_cv_.signal();
  }
}

rwlock_t::counters_t rwlock_t::counters() const {
  xlocker_t lock(guard_);
  return counters_t{waiting_readers_, waiting_writers_, state_};
}
