#pragma once

// Bounds for measurements of code that may take far longer than a bench run may: the measured call runs on a
// thread of its own, and a call still running at the bound leaves the process with it.

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "kern/logger.h"

namespace bench {

// Runs work() on a thread of its own and waits at most cap for it, passing on what it throws; false when it has
// not returned by then. That thread then runs on with whatever it uses, so the caller's only way on is
// leave_process: nothing it shares with the thread may be destroyed.
template <typename Work>
bool within(std::chrono::duration<double> cap, Work work) {
  struct state_t {
    // Guards done and failure.
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::exception_ptr failure;
  };
  const auto state = std::make_shared<state_t>();
  std::thread runner([state, work]() mutable {
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->failure = failure;
    state->wake.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->wake.wait_for(lock, cap, [&] { return state->done; })) {
    runner.detach();
    return false;
  }
  lock.unlock();
  runner.join();
  if (state->failure) std::rethrow_exception(state->failure);
  return true;
}

// The proxy's code logs warnings and errors only: its start and connection lines would crowd the bench's output.
inline void quiet_log() {
  xlocker_t guard(g_log_lock);
  g_logger->set_level(log_level::warning);
}

// Before the scratch directory goes under a call still running: what that call then fails to write is the bench's
// own doing.
inline void silence_log() {
  xlocker_t guard(g_log_lock);
  g_logger->set_level(log_level::crit);
}

// Ends the process at once, past destructors that would wait for a call still running; what was printed goes out.
[[noreturn]] inline void leave_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// A call still running at its cap may go on writing below scratch while that goes, and fails once the directory
// is gone; the process then leaves past it.
[[noreturn]] inline void leave_after_cap(const boost::filesystem::path& scratch) {
  silence_log();
  boost::system::error_code ignored;
  for (int attempt = 0; attempt < 5 && boost::filesystem::exists(scratch, ignored); ++attempt) {
    boost::filesystem::remove_all(scratch, ignored);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  leave_process(0);
}

}  // namespace bench
