/*
 * Keeps per-thread state for the program's named threads. Each runnable_t it constructs gets a
 * sequence number and is registered with the base runtime. Its destructor unregisters it and frees
 * the calling thread's object map, reporting failures instead of throwing. While a thread body
 * runs, thread_scope_t publishes the runnable as current, sets the thread name used in log lines,
 * and logs start and completion.
 */
#include "kern/runnable.h"

#include <algorithm>
#include <list>
#include <map>
#include <memory>

#include "kern/base_runtime.h"
#include "kern/failure_report.h"
#include "kern/logger.h"
#include "kern/thread_name.h"
#include "kern/trace_frame.h"
#include "kern/xlocker.h"

namespace kern_n {

namespace {

// Set and cleared by thread_scope_t, so it is null outside a runnable's body.
thread_local runnable_t* t_current_runnable = nullptr;
// Per-thread objects owned through their root; nothing in the program stores any yet.
thread_local std::map<int, std::unique_ptr<if_root_t>>* t_thread_objects = nullptr;

void report_destructor_failure(const std::string& name, const char* what) {
  report_current_exception(log_level::error, "%s: %s failed", name.c_str(), what);
}

}  // namespace

runnable_t* current_runnable() {
  return t_current_runnable;
}

runnable_t::runnable_t() {
  TRACE_FRAME();
  seqid = base_runtime::next_runnable_seqid();
  base_runtime::register_runnable(this);
}

runnable_t::runnable_t(const runnable_t& other) : if_root_t(other), name(other.name), seqid(other.seqid) {}

runnable_t::~runnable_t() {
  TRACE_FRAME();
  // Each step has its own try, so a failing cleanup does not skip unregistering, and no exception
  // leaves the destructor.
  try {
    cleanup_tls();
  } catch (...) {
    report_destructor_failure(name, "Cleanup TLS");
  }
  try {
    base_runtime::unregister_runnable(this);
  } catch (...) {
    report_destructor_failure(name, "Removing self");
  }
}

void runnable_t::cleanup_tls() {
  TRACE_FRAME();
  delete t_thread_objects;
  t_thread_objects = nullptr;
}

namespace detail {

thread_scope_t::thread_scope_t(runnable_t& runnable) : runnable_(runnable) {
  t_current_runnable = &runnable;
  set_current_thread_name(runnable.name.c_str());
  LOG_DEBUG3("[%s] Started thread %08lx, seqid %u", runnable.name.c_str(), get_thread_id(), runnable.seqid);
}

thread_scope_t::~thread_scope_t() {
  // Logged before the name is cleared, so the completion line still carries the thread's name.
  LOG_DEBUG3("[%s] Completed thread %08lx, seqid %u", runnable_.name.c_str(), get_thread_id(), runnable_.seqid);
  try {
    runnable_t::cleanup_tls();
  } catch (...) {
  }
  set_current_thread_name(nullptr);
  t_current_runnable = nullptr;
}

void report_thread_failure_of_current_exception() {
  report_current_exception(log_level::error, "[Thread] Thread procedure failed");
}

}  // namespace detail
}  // namespace kern_n
