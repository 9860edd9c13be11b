#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/eventually.h"

namespace test_support {

// The lock of state that other threads change and a test waits on: every change wakes the waits, which end as soon
// as their condition holds, or after limit.
class watched_t {
 public:
  template <typename Change>
  void change(Change c) {
    std::lock_guard<std::mutex> guard(mutex_);
    c();
    changed_.notify_all();
  }
  // The condition runs under the lock: it reads the state itself, not accessors that lock.
  template <typename Condition>
  bool wait(Condition done, std::chrono::milliseconds limit = generous) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, limit, done);
  }
  template <typename Read>
  auto locked(Read read) const -> decltype(read()) {
    std::lock_guard<std::mutex> guard(mutex_);
    return read();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace test_support
