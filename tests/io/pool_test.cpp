#include "io/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "io/log_capture.h"
#include "kern/exception.h"
#include "kern/runnable.h"
#include "support/socket_limits.h"

namespace {

constexpr std::chrono::seconds generous{30};

// Lets a test wait, with a bound, for handlers that run on pool threads.
class latch_t {
 public:
  explicit latch_t(int count) : count_(count) {}
  void count_down() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--count_ <= 0) changed_.notify_all();
  }
  // Counts down and waits for the others: proves that count handlers run at the same time.
  bool arrive_and_wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    if (--count_ <= 0) changed_.notify_all();
    return changed_.wait_for(guard, generous, [this] { return count_ <= 0; });
  }
  bool wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, generous, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_;
};

std::string current_thread_name() {
  kern_n::runnable_t* runnable = kern_n::current_runnable();
  return runnable ? runnable->name : "noname";
}

TEST(pool, threads_are_named_after_the_pool_and_name_their_log_lines) {
  log_capture_t log;
  std::mutex names_mutex;
  std::set<std::string> names;
  {
    io::pool pool(2, "thr");
    latch_t both_running(2);
    for (int i = 0; i < 2; ++i)
      boost::asio::post(pool.io_service(), [&] {
        // Each handler blocks until the other runs, so the two run on different threads.
        EXPECT_TRUE(both_running.arrive_and_wait());
        std::lock_guard<std::mutex> guard(names_mutex);
        names.insert(current_thread_name());
        LOG_INFO("handler on %s", current_thread_name().c_str());
      });
    ASSERT_TRUE(both_running.wait());
  }
  EXPECT_EQ(names, (std::set<std::string>{"thr:0", "thr:1"}));
  for (const char* name : {"thr:0", "thr:1"}) {
    int at = log.find_ending(std::string("handler on ") + name);
    ASSERT_GE(at, 0) << name;
    EXPECT_NE(log.lines()[at].find(std::string("] ") + name + " "), std::string::npos) << log.lines()[at];
  }
}

TEST(pool, thread_survives_throwing_handlers_and_reports_them) {
  log_capture_t log;
  latch_t after(1);
  std::string served_by;
  {
    io::pool pool(1, "thr");
    boost::asio::post(pool.io_service(), [] { throw std::runtime_error("handler broke"); });
    boost::asio::post(pool.io_service(), [] { throw 7; });
    boost::asio::post(pool.io_service(), [&] {
      served_by = current_thread_name();
      after.count_down();
    });
    ASSERT_TRUE(after.wait());
  }
  EXPECT_EQ(served_by, "thr:0");

  const std::vector<std::string> lines = log.lines();
  int first = log.find_ending("[Pool] Thread failed because of ");
  ASSERT_GE(first, 0);
  EXPECT_NE(lines[first].find(" ERR "), std::string::npos) << lines[first];
  EXPECT_NE(lines[first].find("] thr:0 "), std::string::npos) << lines[first];
  EXPECT_TRUE(log_capture_t::ends_with(lines.at(first + 1), "  handler broke"));

  // A value of no known type is reported as a general error, followed by the module list.
  int general = -1;
  for (size_t i = first + 2; i + 1 < lines.size(); ++i)
    if (log_capture_t::ends_with(lines[i], "[Pool] Thread failed because of ") &&
        log_capture_t::ends_with(lines[i + 1], "  general error"))
      general = static_cast<int>(i);
  ASSERT_GE(general, 0);
  bool modules = false;
  for (size_t i = general + 2; i < lines.size(); ++i) modules |= lines[i].find("modules loaded") != std::string::npos;
  EXPECT_TRUE(modules);
}

TEST(pool, without_threads_nothing_runs_and_destruction_drops_queued_handlers) {
  auto bound = boost::make_shared<int>(0);
  bool ran = false;
  {
    io::pool pool(0, "thr");
    boost::asio::post(pool.io_service(), [bound, &ran] { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(bound.unique());
}

TEST(pool, destruction_waits_for_the_running_handler) {
  std::atomic<bool> finished{false};
  latch_t started(1);
  {
    io::pool pool(2, "thr");
    boost::asio::post(pool.io_service(), [&] {
      started.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      finished = true;
    });
    ASSERT_TRUE(started.wait());
  }
  EXPECT_TRUE(finished);
}

// The loop's socket watch is made with the loop: without a descriptor for it the pool does not start, and says why,
// instead of links failing one by one later.
TEST(pool, a_loop_whose_socket_watch_cannot_be_made_does_not_start) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs descriptors that this test uses up";
#endif
  std::string why;
  {
    test_support::descriptor_limit_t limit;
    try {
      io::pool pool(1, "thr");
    } catch (const sync_exception_shell_t& e) {
      why = e.what();
    }
  }
  EXPECT_EQ(0u, why.find("cannot make the loop's socket watch because of ")) << why;
  EXPECT_NE(std::string::npos, why.find("Too many open files")) << why;
  io::pool pool(1, "thr");
}

}  // namespace
