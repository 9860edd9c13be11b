/*
 * Builds the condition variable from a waiter count guarded by a critical section and two POSIX
 * semaphores. wait counts itself in, releases the caller's mutex, sleeps on the semaphore and then
 * counts itself out. signal posts once when anyone is counted. broadcast posts once per counted
 * waiter, then sleeps on the second semaphore until the last of them has counted out. Failed
 * semaphore calls become sync_exception.
 */
#include "kern/condvar.h"

#include <semaphore.h>

#include <cerrno>
#include <cstdint>

#include "kern/critical_section.h"
#include "kern/exception.h"
#include "kern/last_error.h"

struct condvar_t::impl_t {
  impl_t();
  ~impl_t();
  impl_t(const impl_t&) = delete;
  impl_t& operator=(const impl_t&) = delete;

  void wait(mutex_t& m);
  void signal();
  void broadcast();

  static void wait_sobj(sem_t& object, const char* name);
  void post_sema(int32_t count);
  void set_event();

  class cs_lock_t {
   public:
    explicit cs_lock_t(critical_section_t& cs);
    ~cs_lock_t() { cs_.unlock(); }
    cs_lock_t(const cs_lock_t&) = delete;
    cs_lock_t& operator=(const cs_lock_t&) = delete;

   private:
    critical_section_t& cs_;
  };

  critical_section_t cs;
  int32_t waiters = 0;
  // Waiting threads sleep on it; a wake-up posts it.
  sem_t sema;
  // Posted once by the last thread a broadcast released; the broadcaster waits for it, so it never holds more than
  // one count and behaves as the auto-reset event it stands for.
  sem_t done_event;
  bool was_broadcast = false;
};

condvar_t::impl_t::cs_lock_t::cs_lock_t(critical_section_t& cs) : cs_(cs) {
  TRACE_FRAME();
  try {
    // Any failure to enter is rethrown as sync_exception, so callers see one exception type.
    cs_.xlock();
  } catch (...) {
    THROW_D_EXCEPTION(sync_exception, "cannot enter condvar critical section because of general error");
  }
}

condvar_t::impl_t::impl_t() {
  TRACE_FRAME();
  if (sem_init(&sema, 0, 0) != 0)
    THROW_D_EXCEPTION(sync_exception, "cannot create condvar semaphore because of %s", get_last_error().c_str());
  if (sem_init(&done_event, 0, 0) != 0) {
    std::string reason = get_last_error();
    // The destructor does not run for a half-built object, so the first semaphore is destroyed
    // here before throwing.
    sem_destroy(&sema);
    THROW_D_EXCEPTION(sync_exception, "cannot create condvar event because of %s", reason.c_str());
  }
}

condvar_t::impl_t::~impl_t() {
  sem_destroy(&done_event);
  sem_destroy(&sema);
}

void condvar_t::impl_t::wait_sobj(sem_t& object, const char* name) {
  TRACE_FRAME();
  // sem_wait is never restarted after a signal handler ran.
  while (sem_wait(&object) != 0) {
    if (errno != EINTR)
      THROW_D_EXCEPTION(sync_exception, "cannot wait condvar %s because of %s", name, get_last_error().c_str());
  }
}

void condvar_t::impl_t::post_sema(int32_t count) {
  TRACE_FRAME();
  for (int32_t i = 0; i < count; ++i) {
    if (sem_post(&sema) != 0)
      THROW_D_EXCEPTION(sync_exception, "cannot post condvar semaphore because of %s", get_last_error().c_str());
  }
}

void condvar_t::impl_t::set_event() {
  TRACE_FRAME();
  if (sem_post(&done_event) != 0)
    THROW_D_EXCEPTION(sync_exception, "cannot set condvar event because of %s", get_last_error().c_str());
}

void condvar_t::impl_t::wait(mutex_t& m) {
  TRACE_FRAME();
  {
    cs_lock_t lock(cs);
    // The count rises before the mutex is released, so a signaller that takes the mutex afterwards
    // sees this waiter.
    ++waiters;
  }
  m.unlock();
  try {
    wait_sobj(sema, "semaphore");
    bool last_of_broadcast;
    {
      cs_lock_t lock(cs);
      --waiters;
      // Example: a broadcast counted 3 waiters and posted 3 times; the third to count out sees 0
      // and sets the event that releases the broadcaster.
      last_of_broadcast = was_broadcast && waiters == 0;
    }
    if (last_of_broadcast) set_event();
  } catch (...) {
    // The mutex is taken again before rethrowing, so the caller holds it on both paths.
    m.xlock();
    throw;
  }
  m.xlock();
}

void condvar_t::impl_t::signal() {
  TRACE_FRAME();
  int32_t seen;
  {
    cs_lock_t lock(cs);
    seen = waiters;
  }
  // A post with no counted waiter would stay in the semaphore for a later wait, so none is made
  // then.
  if (seen > 0) post_sema(1);
}

void condvar_t::impl_t::broadcast() {
  TRACE_FRAME();
  int32_t count;
  {
    cs_lock_t lock(cs);
    count = waiters;
    if (count > 0) was_broadcast = true;
  }
  if (count <= 0) return;
  // The caller holds the waiters' mutex, so nobody has entered wait since the count was taken.
  post_sema(count);
  wait_sobj(done_event, "event");
  cs_lock_t lock(cs);
  // The flag is cleared only after the event, so threads still counting out from this broadcast
  // see it set.
  was_broadcast = false;
}

condvar_t::condvar_t(bool broadcast_mode) : impl_(std::make_unique<impl_t>()), broadcast_mode_(broadcast_mode) {}

condvar_t::~condvar_t() = default;

void condvar_t::wait(mutex_t& m) {
  TRACE_FRAME();
  impl_->wait(m);
}

void condvar_t::signal() {
  TRACE_FRAME();
  if (broadcast_mode_)
    impl_->broadcast();
  else
    impl_->signal();
}
