#pragma once

#include <cstdint>
#include <ctime>

#include "kern/saturating_ticks.h"
#include "kern/timegap.h"

// A point in time: 10-ns ticks since 0001-01-01 00:00:00 UTC, proleptic Gregorian; 0 stands for no time at all.
struct timestamp_t {
  int64_t ticks = 0;

  timestamp_t() = default;
  static constexpr timestamp_t from_ticks(int64_t ticks) {
    timestamp_t t;
    t.ticks = ticks;
    return t;
  }
  // A file time counts 100-ns intervals since 1601-01-01 00:00 UTC.
  static timestamp_t from_file_time(uint64_t file_time);
  static timestamp_t now();

  // Arithmetic saturates at the int64 limits, as spans do.
  timestamp_t& operator+=(timegap_t gap) {
    ticks = saturating_tick_sum(ticks, gap.ticks);
    return *this;
  }
  timestamp_t& operator-=(timegap_t gap) {
    ticks = saturating_tick_difference(ticks, gap.ticks);
    return *this;
  }
};

inline timestamp_t operator+(timestamp_t t, timegap_t gap) {
  return t += gap;
}
inline timestamp_t operator-(timestamp_t t, timegap_t gap) {
  return t -= gap;
}
inline timegap_t operator-(timestamp_t a, timestamp_t b) {
  return timegap_t::from_ticks(saturating_tick_difference(a.ticks, b.ticks));
}
inline bool operator==(timestamp_t a, timestamp_t b) {
  return a.ticks == b.ticks;
}
inline bool operator!=(timestamp_t a, timestamp_t b) {
  return a.ticks != b.ticks;
}
inline bool operator<(timestamp_t a, timestamp_t b) {
  return a.ticks < b.ticks;
}
inline bool operator<=(timestamp_t a, timestamp_t b) {
  return a.ticks <= b.ticks;
}
inline bool operator>(timestamp_t a, timestamp_t b) {
  return a.ticks > b.ticks;
}
inline bool operator>=(timestamp_t a, timestamp_t b) {
  return a.ticks >= b.ticks;
}

struct civil_date_t {
  int year;
  int month;  // 1..12
  int day;    // 1..31
};

struct time_of_day_t {
  int hour;
  int minute;
  int second;
  int millisecond;
};

// The calendar date of t; no time at all (0) gives 0-0-0, and the year before 1 is -1 (there is no year 0).
civil_date_t civil_date(timestamp_t t);
time_of_day_t time_of_day(timestamp_t t);

// Seconds since 1970-01-01 00:00:00 UTC, clamped to 0..2147483647.
time_t to_time_t(timestamp_t t);

// UTC minus local time at that moment: negative east of Greenwich.
timegap_t local_bias(time_t value);

// t shifted into local time, ready for civil_date and time_of_day.
timestamp_t to_local_time(timestamp_t t);
