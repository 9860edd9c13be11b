#pragma once

#include <cstdint>
#include <limits>

// Sums and differences of tick counts stop at the int64 limits instead of overflowing, as spans made from units
// do: a time plus the longest span is the latest time, never one in the past.
constexpr int64_t saturating_tick_sum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

constexpr int64_t saturating_tick_difference(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
