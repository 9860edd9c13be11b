#pragma once

#include <atomic>
#include <cstdint>

#include "kern/noncopyable.h"

// A plain mutex in four bytes, for objects that exist once per connection: a pthread mutex takes forty, and an idle
// connection holds a dozen locks. Uncontended it is one atomic operation each way; a contended taker sleeps on a
// futex. Not recursive; usable with std::lock_guard and std::unique_lock.
class small_mutex_t : private noncopyable_t {
 public:
  small_mutex_t() = default;

  void lock() {
    std::int32_t expected = unlocked;
    if (!state_.compare_exchange_strong(expected, locked, std::memory_order_acquire, std::memory_order_relaxed))
      lock_contended(expected);
  }
  bool try_lock() {
    std::int32_t expected = unlocked;
    return state_.compare_exchange_strong(expected, locked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(unlocked, std::memory_order_release) == contended) wake_one();
  }

 private:
  // The states of the futex word; contended means someone may sleep on it, so the unlock has to wake one.
  static constexpr std::int32_t unlocked = 0;
  static constexpr std::int32_t locked = 1;
  static constexpr std::int32_t contended = 2;

  void lock_contended(std::int32_t seen);
  void wake_one();

  std::atomic<std::int32_t> state_{unlocked};
};
