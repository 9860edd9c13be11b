#pragma once

#include <string>

#include "kern/fault_stack.h"
#include "kern/if_root.h"
#include "kern/noncopyable.h"

namespace kern_n {

// Base of the program's thread objects: a name printed in every log line of its thread and a sequence number.
struct runnable_t : virtual if_root_t {
  std::string name;
  unsigned seqid = 0;

  runnable_t();
  // A copy keeps name and number and is not registered: it is what the started thread runs.
  runnable_t(const runnable_t& other);
  runnable_t& operator=(const runnable_t&) = delete;
  ~runnable_t() override;

  virtual const char* kind_name() const = 0;

  // Destroys the calling thread's per-thread objects.
  static void cleanup_tls();
};

// The runnable whose thread procedure runs on the calling thread, or null.
runnable_t* current_runnable();

namespace detail {

// What the calling thread has while a runnable's body runs: the runnable, its name in every log line and an
// alternate signal stack. All of it ends with the body: the runnable is destroyed right after, while the thread's
// own thread-local objects are destroyed later and may still log.
class thread_scope_t : private noncopyable_t {
 public:
  explicit thread_scope_t(runnable_t& runnable);
  ~thread_scope_t();

 private:
  fault_stack_t fault_stack_;
  runnable_t& runnable_;
};

void report_thread_failure_of_current_exception();

// The thread procedure: names the thread, logs start and end, reports a failing body and survives it.
template <typename Runnable>
void thr_proc(Runnable& runnable) {
  thread_scope_t scope(runnable);
  try {
    runnable.function();
  } catch (...) {
    report_thread_failure_of_current_exception();
  }
}

// Wraps a function object as a named thread body; a boost::thread or std::thread takes it by value.
template <typename F>
struct thr_proc_wrap_helper : runnable_t {
  F function;

  thr_proc_wrap_helper(F body, const char* thread_name) : function(std::move(body)) { name = thread_name; }
  thr_proc_wrap_helper(const thr_proc_wrap_helper&) = default;

  const char* kind_name() const override { return "thr"; }
  void operator()() { thr_proc(*this); }
};

}  // namespace detail

template <typename F>
detail::thr_proc_wrap_helper<F> make_named_thread_body(F body, const char* name) {
  return detail::thr_proc_wrap_helper<F>(std::move(body), name);
}

}  // namespace kern_n
