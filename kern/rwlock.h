#pragma once

#include <cstdint>

#include "kern/condvar.h"
#include "kern/if_lock.h"
#include "kern/mutex.h"
#include "kern/noncopyable.h"

// True when "VELMO_RWLOCK_READPREFERED" is defined, whatever its value: waiting writers then come before new
// readers. Written once at start before any other thread exists, only read afterwards.
extern bool rwlock_writers_first;
bool rwlock_writers_first_from_environment();

enum class rwlock_preference_t { process_default, writers_first, readers_first };

// Reader-writer lock, neither re-entrant nor upgradable. With writers first a reader never enters while a writer
// waits, and the last reader to leave hands the lock to one waiting writer; with readers first readers enter
// whenever no writer holds the lock, and a writer is woken only when no reader waits.
class rwlock_t : public if_lock_t, private noncopyable_t {
 public:
  // process_default follows rwlock_writers_first.
  explicit rwlock_t(rwlock_preference_t preference = rwlock_preference_t::process_default);

  void slock() override;
  void xlock() override;
  // An unlock with nobody holding the lock leaves it free.
  void unlock() override;

  struct counters_t {
    int32_t waiting_readers;
    int32_t waiting_writers;
    int32_t state;  // readers holding the lock, -1 for a writer, 0 when free
  };
  counters_t counters() const;

 private:
  bool writers_first() const;

  const rwlock_preference_t preference_;
  mutable mutex_t guard_;
  condvar_t readers_cv_{true};
  condvar_t writers_cv_{false};
  int32_t waiting_readers_ = 0;
  int32_t waiting_writers_ = 0;
  int32_t state_ = 0;
};
