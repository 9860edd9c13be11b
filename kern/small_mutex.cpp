#include "kern/small_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t), "the futex word must be the atomic itself");

namespace {

// The word is the atomic's own storage; waits and wakes stay within the process.
long futex(std::atomic<std::int32_t>& word, int operation, std::int32_t value) {
  return ::syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), operation, value, nullptr, nullptr, 0);
}

}  // namespace

void small_mutex_t::lock_contended(std::int32_t seen) {
  // Marking the word contended before sleeping makes the holder's unlock wake a sleeper; a taker that finds it
  // unlocked takes it in the contended state, which costs at most one needless wake.
  if (seen != contended) seen = state_.exchange(contended, std::memory_order_acquire);
  while (seen != unlocked) {
    // A wait that finds the word changed, or that a signal interrupts, just looks again.
    futex(state_, FUTEX_WAIT_PRIVATE, contended);
    seen = state_.exchange(contended, std::memory_order_acquire);
  }
}

void small_mutex_t::wake_one() {
  futex(state_, FUTEX_WAKE_PRIVATE, 1);
}
