/*
 * Wraps a recursive pthread mutex: failures to create or lock it throw sync_exception with the
 * cause text, while destruction and unlock discard the pthread result.
 */
#include "kern/mutex.h"

#include "kern/exception.h"
#include "kern/lock_failure.h"
#include "kern/recursive_mutex_init.h"

mutex_t::mutex_t() {
  int rc = init_recursive_mutex(mutex_);
  if (rc == 0) return;
  THROW_D_EXCEPTION(sync_exception, "cannot create mutex because of %s", lock_failure_cause(rc).c_str());
}

mutex_t::~mutex_t() {
  pthread_mutex_destroy(&mutex_);
}

void mutex_t::xlock() {
  int rc = pthread_mutex_lock(&mutex_);
  if (rc == 0) return;
  THROW_D_EXCEPTION(sync_exception, "cannot lock mutex because of %s", lock_failure_cause(rc).c_str());
}

void mutex_t::unlock() {
  pthread_mutex_unlock(&mutex_);
}
