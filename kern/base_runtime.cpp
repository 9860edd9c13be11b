#include "kern/base_runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <list>

#include "kern/atomic_ops.h"
#include "kern/fault_handler.h"
#include "kern/fault_stack.h"
#include "kern/fd_logger.h"
#include "kern/logger.h"
#include "kern/mutex.h"
#include "kern/rwlock.h"
#include "kern/windows_info.h"
#include "kern/xlocker.h"

// Everything in this file is built at the earliest initialisation priority, in the order written, and torn
// down in reverse after every other static object.

if_logger_t* g_logger = nullptr;
log_mutex_t g_log_lock __attribute__((init_priority(101)));

namespace {

// Closed standard descriptors would let the next open file or socket become descriptor 2, and log lines land
// in it.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != -1 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

struct runnable_registry_t {
  int32_t seq_counter = 0;
  std::list<kern_n::runnable_t*> runnables;
  mutex_t runnables_mutex;
};

struct base_runtime_t {
  // The main thread's; every other thread of the program gets its own where it starts.
  fault_stack_t main_thread_fault_stack;
  runnable_registry_t* registry = nullptr;

  base_runtime_t() {
    open_standard_descriptors();
    rwlock_writers_first = rwlock_writers_first_from_environment();
    registry = new runnable_registry_t;
    g_logger = new fd_logger_t;
    identify_windows(windows_info);
    tzset();
    install_fault_handler();
  }

  ~base_runtime_t() {
    try {
      delete g_logger;
    } catch (...) {
    }
    g_logger = nullptr;
    delete registry;
    registry = nullptr;
  }
};

base_runtime_t runtime __attribute__((init_priority(101)));

}  // namespace

namespace base_runtime {

unsigned next_runnable_seqid() {
  return static_cast<unsigned>(atomic_add32(&runtime.registry->seq_counter, 1));
}

void register_runnable(kern_n::runnable_t* runnable) {
  xlocker_t guard(runtime.registry->runnables_mutex);
  runtime.registry->runnables.push_back(runnable);
}

void unregister_runnable(kern_n::runnable_t* runnable) {
  if (!runtime.registry) return;
  xlocker_t guard(runtime.registry->runnables_mutex);
  auto& list = runtime.registry->runnables;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == runnable) {
      list.erase(it);
      return;
    }
  }
}

unsigned registered_runnable_count() {
  xlocker_t guard(runtime.registry->runnables_mutex);
  return static_cast<unsigned>(runtime.registry->runnables.size());
}

}  // namespace base_runtime
