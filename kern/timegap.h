#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "kern/saturating_ticks.h"

// A signed span of time in 10-ns ticks. Spans are made from and read in units named by a decimal exponent:
// -8 is one tick, 0 a second, 1 a minute, 2 an hour, 3 a day, above 3 powers of ten days, below -8 fractions of a tick.
struct timegap_t {
  int64_t ticks = 0;

  timegap_t() = default;
  // value units of exponent; saturates at the int64 limits instead of overflowing.
  timegap_t(int64_t value, int exponent);

  static constexpr timegap_t from_ticks(int64_t ticks) { return timegap_t(ticks); }
  // Waits treat it as no limit at all.
  static constexpr timegap_t max() { return timegap_t(std::numeric_limits<int64_t>::max()); }

  // Whole units of exponent, truncated toward zero; a non-zero range first keeps only the part below one unit of
  // exponent + range, so (2, 1) reads the hours within the day.
  int64_t in_units(int exponent, int range) const;
  // As in_units, but a non-zero remainder shorter than one unit counts as one unit of its sign.
  int64_t in_units_at_least_one(int exponent, int range) const;

  // Arithmetic saturates at the int64 limits, as construction does.
  constexpr timegap_t operator-() const { return timegap_t(saturating_tick_difference(0, ticks)); }
  constexpr timegap_t& operator+=(timegap_t other) {
    ticks = saturating_tick_sum(ticks, other.ticks);
    return *this;
  }
  constexpr timegap_t& operator-=(timegap_t other) {
    ticks = saturating_tick_difference(ticks, other.ticks);
    return *this;
  }

 private:
  constexpr explicit timegap_t(int64_t raw) : ticks(raw) {}
};

constexpr timegap_t operator+(timegap_t a, timegap_t b) {
  return a += b;
}
constexpr timegap_t operator-(timegap_t a, timegap_t b) {
  return a -= b;
}
constexpr bool operator==(timegap_t a, timegap_t b) {
  return a.ticks == b.ticks;
}
constexpr bool operator!=(timegap_t a, timegap_t b) {
  return a.ticks != b.ticks;
}
constexpr bool operator<(timegap_t a, timegap_t b) {
  return a.ticks < b.ticks;
}
constexpr bool operator<=(timegap_t a, timegap_t b) {
  return a.ticks <= b.ticks;
}
constexpr bool operator>(timegap_t a, timegap_t b) {
  return a.ticks > b.ticks;
}
constexpr bool operator>=(timegap_t a, timegap_t b) {
  return a.ticks >= b.ticks;
}

// Appends [DD-]HH:MM:SS; the days appear only when there are any.
void append_timegap_text(timegap_t gap, std::string& out);
