/*
 * Tests condvar_t in both modes through waiting_threads, which parks threads in wait on one mutex
 * and counts them in and out under that mutex. A signal sent while no thread waits is not
 * remembered. Signal mode releases one waiter per call, and broadcast mode releases exactly the
 * waiters present at the call.
 */
#include "kern/condvar.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kern/xlocker.h"
#include "tests/kern/sync_test_support.h"

namespace {

struct waiting_threads {
  mutex_t m;
  condvar_t cv;
  int entered = 0;
  int woken = 0;
  std::vector<std::thread> threads;

  // broadcast_mode decides whether signal wakes one waiter or every current one.
  explicit waiting_threads(bool broadcast_mode) : cv(broadcast_mode) {}
  // Joins every thread, so each one must have been woken before the object goes, or the destructor
  // blocks.
  ~waiting_threads() {
    for (std::thread& t : threads) t.join();
  }

  // Counted under m, so once entered shows n, all n threads are inside wait.
  void start(int n) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        xlocker_t guard(m);
        ++entered;
        cv.wait(m);
        ++woken;
      });
    }
    EXPECT_TRUE(eventually([&] { return read(entered) == static_cast<int>(threads.size()); }));
  }
  void signal() {
    xlocker_t guard(m);
    cv.signal();
  }
  // Reads under m so the value agrees with the waiters' updates made under the same mutex.
  int read(const int& value) {
    xlocker_t guard(m);
    return value;
  }
};

}  // namespace

TEST(condvar, signal_without_waiters_is_lost) {
  for (bool broadcast_mode : {false, true}) {
    SCOPED_TRACE(broadcast_mode ? "broadcast" : "signal");
    waiting_threads w(broadcast_mode);
    w.signal();
    w.start(1);
    // settle gives a wrongly remembered signal time to wake the waiter before woken is read.
    std::this_thread::sleep_for(settle);
    EXPECT_EQ(0, w.read(w.woken));
    w.signal();
    EXPECT_TRUE(eventually([&] { return w.read(w.woken) == 1; }));
  }
}

TEST(condvar, signal_mode_wakes_one_waiter_per_signal) {
  waiting_threads w(false);
  w.start(3);
  for (int k = 1; k <= 3; ++k) {
    w.signal();
    EXPECT_TRUE(eventually([&] { return w.read(w.woken) == k; }));
    // Waiting settle after the k-th wake shows the same signal released no second waiter.
    std::this_thread::sleep_for(settle);
    EXPECT_EQ(k, w.read(w.woken));
  }
}

TEST(condvar, broadcast_counts_out_every_waiter_while_the_caller_holds_the_mutex) {
  waiting_threads w(true);
  w.start(3);
  {
    xlocker_t guard(w.m);
    // Returns only once all three are counted out; none of them can return before the mutex is released.
    w.cv.signal();
    EXPECT_EQ(0, w.woken);
  }
  EXPECT_TRUE(eventually([&] { return w.read(w.woken) == 3; }));
  // A thread that starts waiting after the broadcast must not be released by it, only by a signal
  // of its own.
  w.start(1);
  std::this_thread::sleep_for(settle);
  EXPECT_EQ(3, w.read(w.woken)) << "a broadcast released a later waiter";
  w.signal();
  EXPECT_TRUE(eventually([&] { return w.read(w.woken) == 4; }));
}
