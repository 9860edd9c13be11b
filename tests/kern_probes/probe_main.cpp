#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "kern/chain_logger.h"
#include "kern/file_logger.h"
#include "kern/logger.h"
#include "kern/runnable.h"

namespace {

// Never changes; the compiler cannot know, so the recursion below stays a real one.
volatile int recursion_limit = INT_MAX;

__attribute__((noinline)) int deeper(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth >= recursion_limit) return frame[0];
  return deeper(depth + 1) + frame[0];
}

int null_dereference() {
  volatile int* volatile nothing = nullptr;
  return *nothing;
}

// The log file before the console logger, as the program chains them.
void chain_log_file(const char* path) {
  auto* file = new file_logger_t;
  file->configure(path, "NONE");
  chain_logger_t::add(file);
}

void on_named_thread(std::function<void()> body) {
  std::thread(kern_n::make_named_thread_body(std::move(body), "probe")).join();
}

// A log that never returns, as when the faulting thread left a lock behind that the log needs.
struct stuck_logger_t : if_logger_t {
  void write(const char*) override {
    for (;;) pause();
  }
};

int fault_with_a_stuck_log() {
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
  chain_logger_t::add(new stuck_logger_t);
  return null_dereference();
}

// 0 when each descriptor in numbers is open on /dev/null; the caller checks that the log line stayed out of path.
int check_standard_descriptors(const char* path, char** numbers, int count) {
  int file = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (file == -1) return 2;
  LOG_INFO("[Probe] a line for standard error");
  struct stat null_status {};
  if (::stat("/dev/null", &null_status) != 0) return 2;
  for (int i = 0; i < count; ++i) {
    int fd = std::atoi(numbers[i]);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != null_status.st_rdev) return 1;
  }
  return 0;
}

}  // namespace

// Test probe, run by the kern tests as a subprocess:
//   static                  only lets the statics log
//   fault                   dereferences a null pointer
//   fault-chained LOG       the same with the log file LOG chained to the console logger
//   fault-on-thread LOG     the same on a thread started through the named-thread wrapper
//   overflow-on-thread LOG  overflows the stack of such a thread
//   fault-stuck-log         faults with SIGALRM blocked while the log never returns
//   descriptors FILE FD...  opens FILE, logs, and checks that each FD is open on /dev/null
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "static";
  const char* path = argc > 2 ? argv[2] : nullptr;
  if (mode == "fault") return null_dereference();
  if (mode == "fault-chained" && path) {
    chain_log_file(path);
    return null_dereference();
  }
  if (mode == "fault-on-thread" && path) {
    chain_log_file(path);
    on_named_thread([] { null_dereference(); });
    return 0;
  }
  if (mode == "overflow-on-thread" && path) {
    chain_log_file(path);
    on_named_thread([] { deeper(0); });
    return 0;
  }
  if (mode == "fault-stuck-log") return fault_with_a_stuck_log();
  if (mode == "descriptors" && path) return check_standard_descriptors(path, argv + 3, argc - 3);
  LOG_INFO("[Probe] main runs");
  return 0;
}
