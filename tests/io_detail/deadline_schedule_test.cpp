#include "io/detail/deadline_schedule.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using test_support::eventually;

// Who was told, in the order told.
class told_log {
 public:
  void add(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    told_.push_back(id);
  }
  std::vector<int> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return told_;
  }
  std::size_t size() const { return seen().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<int> told_;
};

struct client_t {
  client_t(told_log& log, int id) : log(log), id(id) {}
  static void on_deadline(boost::shared_ptr<client_t>&& told) { told->log.add(told->id); }
  told_log& log;
  const int id;
};

typedef io::detail::deadline_schedule<client_t> schedule_t;
typedef schedule_t::clock_type clock_type;

class deadline_schedule_fixture : public ::testing::Test {
 protected:
  // One loop thread unless a test asks for more: the order of what is told is then the order of the expiries.
  void run_loop(int threads = 1) {
    for (int i = 0; i < threads; ++i) loop_threads.emplace_back([this] { loop.run(); });
  }
  // Holds every loop thread inside a handler until released: no expiry runs meanwhile, however long the test takes.
  // Each hold has its own number, so a thread still leaving the last one never counts as parked in the next.
  void park_loop_threads() {
    std::unique_lock<std::mutex> lock(park_mutex);
    const int hold = ++holds;
    parked = 0;
    for (std::size_t i = 0; i < loop_threads.size(); ++i)
      boost::asio::post(loop, [this, hold] {
        std::unique_lock<std::mutex> held(park_mutex);
        if (released >= hold) return;
        ++parked;
        park_changed.notify_all();
        park_changed.wait_for(held, test_support::generous, [this, hold] { return released >= hold; });
      });
    ASSERT_TRUE(park_changed.wait_for(lock, test_support::generous,
                                      [this] { return parked == static_cast<int>(loop_threads.size()); }));
  }
  void unpark_loop_threads() {
    std::lock_guard<std::mutex> lock(park_mutex);
    released = holds;
    park_changed.notify_all();
  }
  ~deadline_schedule_fixture() override {
    unpark_loop_threads();
    schedule.reset();
    work.reset();
    for (std::thread& thread : loop_threads) thread.join();
  }

  boost::shared_ptr<client_t> client(int id) { return boost::make_shared<client_t>(log, id); }

  told_log log;
  boost::asio::io_context loop;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{loop.get_executor()};
  std::vector<std::thread> loop_threads;
  std::mutex park_mutex;
  std::condition_variable park_changed;
  int holds = 0;
  int released = 0;
  int parked = 0;
  boost::shared_ptr<schedule_t> schedule = schedule_t::create(loop);
};

// The far entry arms the timer first; each nearer one must re-arm it or it would wait an hour.
TEST_F(deadline_schedule_fixture, entries_are_told_in_due_order_and_a_nearer_one_rearms_the_timer) {
  const auto now = clock_type::now();
  const auto far = client(9);
  const auto third = client(3), second = client(2), first = client(1), overdue = client(0);
  schedule->add(now + hours(1), far);
  schedule->add(now + milliseconds(60), third);
  schedule->add(now + milliseconds(40), second);
  schedule->add(now + milliseconds(20), first);
  schedule->add(now - milliseconds(1), overdue);
  // Only now: a pause of this thread between the adds must not let an entry be told before a nearer one came.
  run_loop();
  ASSERT_TRUE(eventually([&] { return log.size() == 4; }));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), log.seen());
  EXPECT_EQ(1u, schedule->size()) << "the far entry still waits";
}

TEST_F(deadline_schedule_fixture, a_client_that_went_is_skipped) {
  const auto now = clock_type::now();
  boost::shared_ptr<client_t> gone = client(1);
  const auto staying = client(2);
  schedule->add(now + milliseconds(10), gone);
  schedule->add(now + milliseconds(20), staying);
  gone.reset();
  // Only now, so that the client is gone however long this thread took to let it go.
  run_loop();
  ASSERT_TRUE(eventually([&] { return log.size() == 1; }));
  // The gone client's entry came due first: had it been told, it would stand before.
  EXPECT_EQ(std::vector<int>{2}, log.seen());
  EXPECT_EQ(0u, schedule->size());
}

// Each adding thread's entries may come before or after the armed expiry, and every arm races the expiry handler on
// another loop thread.
TEST_F(deadline_schedule_fixture, entries_added_from_many_threads_at_once_are_each_told_once) {
  constexpr int adders = 8;
  constexpr int per_adder = 250;
  run_loop(2);
  std::vector<boost::shared_ptr<client_t>> clients;
  for (int i = 0; i < adders; ++i) clients.push_back(client(i));
  std::vector<std::thread> threads;
  for (int i = 0; i < adders; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < per_adder; ++n) schedule->add(clock_type::now() + milliseconds((n * 7 + i) % 20), clients[i]);
    });
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(eventually([&] { return log.size() == adders * per_adder; }));
  std::map<int, int> told;
  for (const int id : log.seen()) ++told[id];
  for (int i = 0; i < adders; ++i) EXPECT_EQ(per_adder, told[i]) << "client " << i;
  EXPECT_EQ(0u, schedule->size());
}

// The loop runs on while the schedule goes with its wait pending: the cancelled wait must find nothing to touch.
TEST_F(deadline_schedule_fixture, a_schedule_stopped_or_released_with_entries_pending_tells_nobody) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped, then released" : "released");
    schedule = schedule_t::create(loop);
    if (loop_threads.empty()) run_loop(2);
    // The loop stands still until the schedule went: a pause of this thread past the soon entry's time tells nobody.
    ASSERT_NO_FATAL_FAILURE(park_loop_threads());
    const auto soon = client(1), late = client(2);
    schedule->add(clock_type::now() + milliseconds(30), soon);
    schedule->add(clock_type::now() + hours(1), late);
    if (stopped) {
      schedule->stop();
      EXPECT_EQ(0u, schedule->size());
      schedule->add(clock_type::now(), soon);
      EXPECT_EQ(0u, schedule->size()) << "nothing is added once stopped";
    }
    schedule.reset();
    unpark_loop_threads();
    // A silence, in which an entry of the schedule that went would still be told.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(0u, log.size());
  }
}

}  // namespace
