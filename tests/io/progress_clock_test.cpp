// The watches' shared clock: when a look waits, when quiet time fires, and how stall times become milliseconds.

#include "io/progress_clock.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using clock_type = io::progress_clock::clock_type;

constexpr std::uint32_t most = std::numeric_limits<std::uint32_t>::max();

TEST(progress_clock_test, steady_times_become_whole_milliseconds_with_none_for_nothing) {
  const struct {
    clock_type::duration time;
    std::uint32_t ms;
  } cases[] = {
      {-5ms, 0}, {0ms, 0}, {1ns, 1}, {999us, 1}, {1ms, 1}, {1999us, 1}, {60s, 60000}, {24h * 365 * 10, most},
  };
  for (const auto& c : cases) EXPECT_EQ(io::watch_milliseconds(c.time), c.ms) << c.time.count() << " ns";
}

TEST(progress_clock_test, option_times_follow_the_same_rule_and_special_times_are_none) {
  namespace pt = boost::posix_time;
  const struct {
    pt::time_duration time;
    std::uint32_t ms;
  } cases[] = {
      {pt::milliseconds(-5), 0},
      {pt::seconds(0), 0},
      {pt::microseconds(1), 1},
      {pt::milliseconds(250), 250},
      {pt::hours(24 * 365 * 10), most},
      {pt::time_duration(pt::pos_infin), 0},
      {pt::time_duration(pt::neg_infin), 0},
      {pt::time_duration(pt::not_a_date_time), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(io::watch_milliseconds(c.time), c.ms) << boost::posix_time::to_simple_string(c.time);
}

TEST(progress_clock_test, looks_come_every_step_and_the_last_one_lands_on_the_stall_time) {
  const io::progress_clock sixteen(1600ms);
  EXPECT_EQ(sixteen.step(), 100ms);
  EXPECT_EQ(sixteen.next_look(0ms), clock_type::duration(100ms));
  EXPECT_EQ(sixteen.next_look(1550ms), clock_type::duration(50ms));
  EXPECT_FALSE(sixteen.next_look(1600ms));
  EXPECT_FALSE(sixteen.next_look(5s));

  EXPECT_EQ(io::progress_clock(1600ms, 4).step(), 400ms);
  // A short stall is still looked at no more than once a millisecond.
  EXPECT_EQ(io::progress_clock(8ms).step(), 1ms);
}

// The clock reads a stall time as watch_milliseconds does: a watch set to 0 never gives up, even at its first look
// after a long quiet time, and a positive time under a millisecond is one.
TEST(progress_clock_test, no_stall_time_never_stalls_and_any_positive_one_is_at_least_a_millisecond) {
  const struct {
    clock_type::duration time;
    clock_type::duration stall;  // zero: never
  } cases[] = {
      {-5ms, 0ms}, {0ns, 0ms}, {1ns, 1ms}, {999us, 1ms}, {1ms, 1ms}, {1600ms, 1600ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.time.count()) + " ns");
    io::progress_clock clock(c.time);
    EXPECT_EQ(clock.stall_time(), c.stall);
    if (c.stall == 0ms) {
      EXPECT_TRUE(clock.never_stalls());
      EXPECT_EQ(clock.step(), 24h) << "a watch that never stalls still woke often";
      EXPECT_EQ(clock.next_look(24h * 365), clock_type::duration(24h));
      EXPECT_TRUE(clock.look(false));
    } else {
      EXPECT_FALSE(clock.never_stalls());
      EXPECT_TRUE(clock.next_look(c.stall - 1ns));
      EXPECT_FALSE(clock.next_look(c.stall));
    }
  }
}

TEST(progress_clock_test, quiet_for_the_stall_time_fires_and_progress_defers_it) {
  io::progress_clock clock(200ms);
  ASSERT_TRUE(test_support::eventually([&] { return clock.quiet() >= 200ms; }));
  EXPECT_FALSE(clock.look(false));
  // Progress seen at this look starts the quiet time over: the next look comes a step later.
  const auto next = clock.look(true);
  ASSERT_TRUE(next);
  EXPECT_LE(*next, clock.step());
  EXPECT_LT(clock.quiet(), 200ms);
}

TEST(progress_clock_test, a_last_try_that_moved_bytes_is_judged_a_step_later) {
  const io::progress_clock clock(1600ms);
  EXPECT_EQ(clock.after_last_try(true), clock_type::duration(100ms));
  EXPECT_FALSE(clock.after_last_try(false));
}

}  // namespace

TEST(progress_clock_test, a_held_clock_stands_still_never_fires_and_goes_on_from_where_it_stood) {
  io::progress_clock clock(200ms);
  ASSERT_TRUE(test_support::eventually([&] { return clock.quiet() >= 100ms; }));
  clock.hold();
  const clock_type::duration stood = clock.quiet();
  // Held for longer than the stall time: still quiet for what it was, and looked at every step.
  const clock_type::time_point held_at = clock_type::now();
  ASSERT_TRUE(test_support::eventually([&] { return clock_type::now() - held_at >= 300ms; }));
  EXPECT_EQ(clock.quiet(), stood);
  EXPECT_EQ(clock.look(false), clock_type::duration(clock.step()));
  // Released, the count goes on from where it stood, not from the hold nor from zero.
  clock.release();
  EXPECT_GE(clock.quiet(), stood);
  EXPECT_LT(clock.quiet(), 200ms);
  ASSERT_TRUE(test_support::eventually([&] { return clock.quiet() >= 200ms; }));
  EXPECT_FALSE(clock.look(false));

  // Progress while held starts the quiet time over for the release.
  io::progress_clock again(200ms);
  again.hold();
  again.progressed();
  EXPECT_EQ(again.quiet(), clock_type::duration::zero());
  again.release();
  EXPECT_LT(again.quiet(), 200ms);
}
