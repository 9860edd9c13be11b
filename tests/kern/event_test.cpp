/*
 * Tests event_t as an auto-reset event: a signal releases one wait and repeated signals are not
 * counted. The tests also cover timed and infinite waits, signalling from a signal handler, and
 * limit_milliseconds, which clamps a 64-bit duration to a 32-bit limit. usr1_signals installs a
 * SIGUSR1 handler that signals the event through a global pointer, and puts the previous handler
 * back when it goes out of scope.
 */
#include "kern/event.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "tests/kern/sync_test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Must point at a live event whenever SIGUSR1 can arrive, since the handler uses it directly.
event_t* g_handler_event = nullptr;

void signal_handler_event(int) {
  g_handler_event->signal();
}

// Installs the handler that signals event on SIGUSR1 for the scope.
struct usr1_signals {
  struct sigaction previous {};
  explicit usr1_signals(event_t& event) {
    g_handler_event = &event;
    struct sigaction action {};
    action.sa_handler = signal_handler_event;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous);
  }
  ~usr1_signals() {
    sigaction(SIGUSR1, &previous, nullptr);
    g_handler_event = nullptr;
  }
};

}  // namespace

TEST(event, auto_reset_without_counting) {
  event_t initially_set(true);
  // The initial set state is consumed by the first wait; wait(0) only polls.
  EXPECT_TRUE(initially_set.wait(0));
  EXPECT_FALSE(initially_set.wait(0));

  event_t event(false);
  EXPECT_FALSE(event.wait(0));
  event.signal();
  event.signal();
  EXPECT_TRUE(event.wait(0));
  EXPECT_FALSE(event.wait(0)) << "two signals counted twice";
}

TEST(event, timed_wait_runs_out_then_succeeds_when_signalled) {
  event_t event(false);
  auto start = steady_clock::now();
  EXPECT_FALSE(event.wait(30));
  auto waited = steady_clock::now() - start;
  // The 30 ms wait must run its full time, yet return well within patience.
  EXPECT_GE(waited, milliseconds(30));
  EXPECT_LT(waited, patience);

  std::thread signaller([&] {
    std::this_thread::sleep_for(settle);
    event.signal();
  });
  start = steady_clock::now();
  EXPECT_TRUE(event.wait(patience_ms));
  EXPECT_LT(steady_clock::now() - start, patience);
  signaller.join();
}

TEST(event, one_signal_releases_one_of_two_waiters) {
  event_t event(false);
  std::atomic<int> returned{0};
  auto waiter = [&] {
    // A waiter counts only a successful wait, so returned counts the released waiters.
    if (event.wait(event_t::infinite)) ++returned;
  };
  std::thread a(waiter), b(waiter);
  std::this_thread::sleep_for(settle);
  event.signal();
  EXPECT_TRUE(eventually([&] { return returned.load() == 1; }));
  std::this_thread::sleep_for(settle);
  EXPECT_EQ(1, returned.load());
  event.signal();
  EXPECT_TRUE(eventually([&] { return returned.load() == 2; }));
  a.join();
  b.join();
}

TEST(event, signalled_from_a_signal_handler) {
  event_t event(false);
  usr1_signals handler(event);
  // raise runs the handler before it returns, so the event is already set when polled.
  raise(SIGUSR1);
  EXPECT_TRUE(event.wait(0));

  // The handler runs on the waiting thread itself and interrupts its wait.
  std::atomic<bool> result{false};
  std::thread waiter([&] { result = event.wait(event_t::infinite); });
  std::this_thread::sleep_for(settle);
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  EXPECT_TRUE(result.load());
}

TEST(event, wait_limit_in_milliseconds) {
  struct {
    int64_t given;
    uint32_t limit;
  } cases[] = {{-5, 0},
               {0, 0},
               {1, 1},
               {0xFFFFFFFELL, 0xFFFFFFFEu},
               {0xFFFFFFFFLL, event_t::infinite},
               {INT64_C(1) << 40, event_t::infinite},
               {INT64_MAX, event_t::infinite}};
  // Negative values become 0, values up to 0xFFFFFFFE pass unchanged, and 0xFFFFFFFF or more map
  // to infinite.
  for (auto& c : cases) EXPECT_EQ(c.limit, event_t::limit_milliseconds(c.given)) << c.given;
}
