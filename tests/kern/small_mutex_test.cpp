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

TEST(SmallMutex, WaiterBlocksUntilReleasedAndTryLockRefusesWhileHeld) {
  small_mutex_t mutex;
  mutex.lock();
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    EXPECT_FALSE(mutex.try_lock());
    std::lock_guard<small_mutex_t> guard(mutex);
    taken = true;
  });
  std::this_thread::sleep_for(settle);
  EXPECT_FALSE(taken) << "a second taker got a held mutex";
  mutex.unlock();
  EXPECT_TRUE(eventually([&] { return taken.load(); }));
  waiter.join();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
