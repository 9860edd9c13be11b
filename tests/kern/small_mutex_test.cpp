#include "kern/small_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/kern/sync_test_support.h"

namespace {

static_assert(sizeof(small_mutex_t) == 4, "the point of the type is its size");

// Contention from many threads at once, so that takers sleep and are woken; a lost wake-up hangs, a broken
// exclusion loses increments (and a sanitized build reports the race on the plain counter).
TEST(SmallMutex, ExcludesUnderContention) {
  constexpr int threads = 8;
  constexpr int rounds = 20000;
  small_mutex_t mutex;
  long counter = 0;
  std::vector<std::thread> takers;
  for (int each = 0; each < threads; ++each)
    takers.emplace_back([&] {
      for (int round = 0; round < rounds; ++round) {
        std::lock_guard<small_mutex_t> guard(mutex);
        ++counter;
      }
    });
  for (std::thread& taker : takers) taker.join();
  EXPECT_EQ(counter, long{threads} * rounds);
}

// The holder lets go only once the waiter has tried, so the try provably meets a held mutex. A try that wrongly
// succeeds gives the mutex straight back: the failure shows instead of the waiter's lock waiting on itself.
TEST(SmallMutex, WaiterBlocksUntilReleasedAndTryLockRefusesWhileHeld) {
  small_mutex_t mutex;
  mutex.lock();
  std::atomic<bool> tried{false}, took_held{false}, taken{false};
  std::thread waiter([&] {
    if (mutex.try_lock()) {
      took_held = true;
      mutex.unlock();
    }
    tried = true;
    std::lock_guard<small_mutex_t> guard(mutex);
    taken = true;
  });
  EXPECT_TRUE(eventually([&] { return tried.load(); }));
  EXPECT_FALSE(took_held) << "try_lock took a held mutex";
  // Only a while shows that the waiter stays in lock; one that gets there late passes this, never fails it.
  std::this_thread::sleep_for(settle);
  EXPECT_FALSE(taken) << "a second taker got a held mutex";
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(mutex.try_lock()) << "the waiter's release left it held";
  mutex.unlock();
}

}  // namespace
