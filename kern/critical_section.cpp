#include "kern/critical_section.h"

#include "kern/exception.h"
#include "kern/last_error.h"
#include "kern/recursive_mutex_init.h"

critical_section_t::critical_section_t() {
  TRACE_FRAME();
  if (init_recursive_mutex(mutex_) != 0) THROW_D_EXCEPTION(sync_exception, "cannot initialize critical section");
}

critical_section_t::~critical_section_t() {
  pthread_mutex_destroy(&mutex_);
}

void critical_section_t::xlock() {
  int rc = pthread_mutex_lock(&mutex_);
  if (rc == 0) return;
  // Only a recursion count beyond what the system counts gets here.
  set_last_error_code(rc);
  THROW_D_EXCEPTION(sync_exception, "cannot enter critical section because of %s", get_last_error().c_str());
}

void critical_section_t::unlock() {
  pthread_mutex_unlock(&mutex_);
}
