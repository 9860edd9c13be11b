/*
 * Tests the alive sender's periodic ALIVE command: its wire text for various figures and names,
 * that releasing the sender stops sends and drops its sender function, that figures set from
 * another thread show up in later periods, and that a throwing sender function does not end the
 * schedule. Single-threaded tests drive a private io_context one step at a time. Pool tests
 * instead wait through sent_log_t, whose mutex and condition variable let the test thread block,
 * with a bound, until pool threads have delivered the expected text or count.
 */
#include "io/proto/alive_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/log_capture.h"
#include "io/pool.h"
#include "wire.h"

namespace {

using io::request_queue;
using io::proto::alive_sender;

// Short, so each run_one and each pool wait returns after a few milliseconds.
const boost::posix_time::milliseconds short_period(30);
// Upper bound for every wait in sent_log_t; a passing test returns as soon as its condition holds,
// so only a failure pays this.
constexpr std::chrono::seconds generous{30};

// The texts handed to the sender function from pool threads, for a test that waits on them with a bound.
class sent_log_t {
 public:
  void add(const request_queue& command) {
    std::lock_guard<std::mutex> guard(mutex_);
    texts_.push_back(wire_of(command));
    changed_.notify_all();
  }
  alive_sender::sender_type sender() {
    return [this](request_queue command) { add(command); };
  }
  // True once the latest text equals text; a match overtaken by a later period does not count, so
  // the caller sees the most recent figures.
  bool wait_for_text(const std::string& text) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, generous, [&] { return !texts_.empty() && texts_.back() == text; });
  }
  bool wait_for_count(std::size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, generous, [&] { return texts_.size() >= count; });
  }
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;  // guards texts_
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

TEST(alive_sender, command_carries_both_figures_then_the_name_as_quoted_words) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  struct {
    const char* what;
    std::string name;
    std::optional<std::uint64_t> received;
    std::optional<std::uint64_t> rate;
    std::string wire;
  } cases[] = {
      {"no progress reported yet", "update", {}, {}, "ALIVE 0 0 update\r\n"},
      {"only the received figure", "update", 1234, {}, "ALIVE 1234 0 update\r\n"},
      {"only the rate figure", "update", {}, 56, "ALIVE 0 56 update\r\n"},
      {"both figures", "update", 1234, 56, "ALIVE 1234 56 update\r\n"},
      {"largest figures", "update", most, most, "ALIVE 18446744073709551615 18446744073709551615 update\r\n"},
      {"name with blank and percent", "a b%c", 7, 8, "ALIVE 7 8 a%Sb%Pc\r\n"},
      {"empty name stays a word", "", 7, 8, "ALIVE 7 8 %Z\r\n"},
  };
  // Each case uses a fresh loop with a 1 ms period, and run_one runs the first due completion,
  // which must yield exactly one command; a figure never set goes out as 0, as in "ALIVE 0 56
  // update\r\n".
  for (auto& c : cases) {
    boost::asio::io_context loop;
    std::vector<request_queue> sent;
    auto sender = alive_sender::create(
        loop, c.name, [&sent](request_queue command) { sent.push_back(std::move(command)); },
        boost::posix_time::milliseconds(1));
    if (c.received) sender->set_received(*c.received);
    if (c.rate) sender->set_rate(*c.rate);
    loop.run_one();
    ASSERT_EQ(1u, sent.size()) << c.what;
    EXPECT_EQ(c.wire, wire_of(sent[0])) << c.what;
    EXPECT_EQ(std::vector<bool>{false}, completions_of(sent[0])) << c.what;
  }
}

TEST(alive_sender, released_it_sends_nothing_more_and_frees_its_sender_function_at_once) {
  // 0 releases the sender before any period ran; 2 releases it after two sends.
  for (std::size_t sends_before : {0u, 2u}) {
    boost::asio::io_context loop;
    sent_log_t log;
    auto token = boost::make_shared<int>(0);
    const boost::weak_ptr<int> sender_function_alive = token;
    auto sender = alive_sender::create(
        loop, "update", [&log, token](request_queue command) { log.add(command); }, short_period);
    // From here only the sender function's copy keeps token alive, so the weak pointer expires
    // exactly when the sender lets go of its function.
    token.reset();
    for (std::size_t i = 0; i < sends_before; ++i) loop.run_one();

    sender.reset();
    // The pending wait holds no reference, and releasing cancels it: only its aborted completion is left to run.
    EXPECT_TRUE(sender_function_alive.expired()) << sends_before;
    // poll runs the aborted wait's completion; stopped() then shows that no further period was
    // scheduled.
    loop.poll();
    EXPECT_TRUE(loop.stopped()) << sends_before;
    EXPECT_EQ(sends_before, log.texts().size());
  }
}

TEST(alive_sender, each_period_carries_the_figures_last_set_from_another_thread) {
  sent_log_t log;
  io::pool pool(2, "alive");
  auto sender = alive_sender::create(pool.io_service(), "update", log.sender(), short_period);
  // The test thread sets the figures while pool threads send, and each step waits for a period
  // that carries them; for example, step 2 expects "ALIVE 2000 2 update\r\n".
  for (std::uint64_t step = 1; step <= 3; ++step) {
    sender->set_received(step * 1000);
    sender->set_rate(step);
    const std::string expected = "ALIVE " + std::to_string(step * 1000) + " " + std::to_string(step) + " update\r\n";
    ASSERT_TRUE(log.wait_for_text(expected)) << expected;
  }
  sender.reset();
}

TEST(alive_sender, a_throwing_sender_function_does_not_stop_the_next_period) {
  log_capture_t captured;
  sent_log_t log;
  std::atomic<int> calls{0};
  io::pool pool(1, "alive");
  auto sender = alive_sender::create(
      pool.io_service(), "update",
      [&](request_queue command) {
        // Only the first call throws; calls is atomic because the function runs on a pool thread.
        if (calls++ == 0) throw std::runtime_error("link went away");
        log.add(command);
      },
      short_period);
  // A recorded text proves that a period after the throwing one still ran.
  ASSERT_TRUE(log.wait_for_count(1));
  sender.reset();
  EXPECT_EQ("ALIVE 0 0 update\r\n", log.texts().at(0));
  EXPECT_GE(captured.find_ending("  link went away"), 0);
}

}  // namespace
