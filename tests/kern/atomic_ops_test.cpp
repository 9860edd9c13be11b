/*
 * Pins down the arithmetic of atomic_ops and the atomic_* helpers on one thread: compare-and-swap,
 * exchange and fetch_add return the prior value, additions wrap at the type's limits, and the
 * *_nonzero forms report whether the new value is non-zero. The last test has two threads
 * increment the same counters to show that no update is lost.
 */
#include "kern/atomic_ops.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

TEST(atomic_ops, cas32_stores_only_on_match_and_returns_the_previous_value) {
  int32_t word = 7;
  // The expected 6 does not match 7, so the word is left alone and 7 comes back.
  EXPECT_EQ(7, atomic_ops.cas32(&word, 6, 9));
  EXPECT_EQ(7, word);
  EXPECT_EQ(7, atomic_ops.cas32(&word, 7, 9));
  EXPECT_EQ(9, word);
}

TEST(atomic_ops, cas_ptr_with_zero_reads_without_changing) {
  intptr_t word = 5;
  // Comparing with 0 and storing 0 can only write 0 over 0, so on a non-zero word the call is a
  // plain read.
  EXPECT_EQ(5, atomic_ops.cas_ptr(&word, 0, 0));
  EXPECT_EQ(5, word);
  EXPECT_EQ(5, atomic_ops.cas_ptr(&word, 5, -1));
  EXPECT_EQ(-1, word);
}

TEST(atomic_ops, exchange_returns_the_previous_value) {
  int32_t word32 = 3;
  EXPECT_EQ(3, atomic_ops.exchange32(&word32, INT32_MIN));
  EXPECT_EQ(INT32_MIN, word32);
  intptr_t word64 = INT64_MAX;
  EXPECT_EQ(INT64_MAX, atomic_ops.exchange_ptr(&word64, 4));
  EXPECT_EQ(4, word64);
}

TEST(atomic_ops, additions_wrap_and_report_the_previous_value) {
  struct {
    int32_t before, addend, after;
  } cases32[] = {{INT32_MAX, 1, INT32_MIN}, {INT32_MIN, -1, INT32_MAX}, {0, 1, 1}, {-1, 1, 0}};
  for (auto& c : cases32) {
    int32_t word = c.before;
    EXPECT_EQ(c.before, atomic_ops.fetch_add32(&word, c.addend));
    EXPECT_EQ(c.after, word) << c.before << " + " << c.addend;
  }
  struct {
    int64_t before, addend, after;
  } cases64[] = {{INT64_MAX, 1, INT64_MIN}, {INT64_MIN, -1, INT64_MAX}, {0xFFFFFFFFLL, 1, 0x100000000LL}};
  for (auto& c : cases64) {
    int64_t word = c.before;
    EXPECT_EQ(c.before, atomic_ops.fetch_add64(&word, c.addend));
    EXPECT_EQ(c.after, word) << c.before << " + " << c.addend;
  }
}

TEST(atomic_ops, add_nonzero_tells_whether_the_sum_is_zero) {
  struct {
    int64_t before, addend;
    bool nonzero;
    int64_t after;
  } cases[] = {{1, -1, false, 0}, {2, -1, true, 1}, {0, 0, false, 0}, {-1, 1, false, 0}, {0, -1, true, -1}};
  for (auto& c : cases) {
    int32_t word32 = static_cast<int32_t>(c.before);
    EXPECT_EQ(c.nonzero, atomic_ops.add32_nonzero(&word32, static_cast<int32_t>(c.addend))) << c.before;
    EXPECT_EQ(c.after, word32);
    int64_t word64 = c.before;
    EXPECT_EQ(c.nonzero, atomic_ops.add64_nonzero(&word64, c.addend)) << c.before;
    EXPECT_EQ(c.after, word64);
  }
  // Only the low 32 bits of a 64-bit sum are zero: the sum is not zero.
  int64_t word = 0xFFFFFFFFLL;
  EXPECT_TRUE(atomic_ops.add64_nonzero(&word, 1));
}

TEST(atomic_ops, store_and_read_helpers) {
  int32_t word32 = 1;
  EXPECT_EQ(-5, atomic_set32(&word32, -5));
  EXPECT_EQ(-5, word32);
  // Unlike fetch_add32, atomic_add32 returns the new value: -5 + (INT32_MIN + 5) = INT32_MIN.
  EXPECT_EQ(INT32_MIN, atomic_add32(&word32, INT32_MIN + 5));

  uint64_t counter = 0;
  EXPECT_EQ(UINT64_MAX, atomic_set64(&counter, UINT64_MAX));
  // UINT64_MAX + 1 wraps to 0, and that new value is returned.
  EXPECT_EQ(0u, atomic_add64(&counter, 1));
  EXPECT_EQ(0u, atomic_read64(&counter));
  EXPECT_EQ(0x100000000u, atomic_add64(&counter, 0x100000000u));
}

TEST(atomic_ops, concurrent_retry_loops_lose_no_increment) {
  constexpr int per_thread = 1000000;
  int32_t count32 = 10;
  // Starting at 0xFFFFFFFF makes the 64-bit increments carry across the 32-bit boundary.
  uint64_t count64 = 0xFFFFFFFFu;
  auto work = [&] {
    for (int i = 0; i < per_thread; ++i) {
      atomic_add32(&count32, 1);
      atomic_add64(&count64, 1);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(10 + 2 * per_thread, count32);
  EXPECT_EQ(UINT64_C(0xFFFFFFFF) + 2 * per_thread, count64);
}
