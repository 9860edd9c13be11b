/*
 * Wraps a recursive pthread mutex behind the lock interface: the constructor initializes it or
 * throws sync_exception, xlock enters one more level or throws, and unlock leaves one level.
 */
#include "kern/critical_section.h"

#include "kern/exception.h"
#include "kern/lock_failure.h"
#include "kern/recursive_mutex_init.h"

critical_section_t::critical_section_t() {
  TRACE_FRAME();
  if (init_recursive_mutex(mutex_) != 0) THROW_D_EXCEPTION(sync_exception, "cannot initialize critical section");
}

// The mutex must be released at every level before the object is destroyed.
critical_section_t::~critical_section_t() {
  pthread_mutex_destroy(&mutex_);
}

void critical_section_t::xlock() {
  int rc = pthread_mutex_lock(&mutex_);
  if (rc == 0) return;
  // Only a recursion count beyond what the system counts gets here.
  THROW_D_EXCEPTION(sync_exception, "cannot enter critical section because of %s", lock_failure_cause(rc).c_str());
}

void critical_section_t::unlock() {
  pthread_mutex_unlock(&mutex_);
}
