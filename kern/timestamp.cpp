/*
 * Converts timestamps to and from file times, the realtime clock, calendar dates, times of day,
 * time_t and local time. now reads CLOCK_REALTIME, rebases it to a file time and then to ticks;
 * to_local_time subtracts the UTC-minus-local bias that local_bias takes from the C library's two
 * break-downs of one time_t.
 */
#include "kern/timestamp.h"

namespace {

constexpr int64_t ticks_per_second = 100000000;
constexpr int64_t ticks_per_millisecond = 100000;
constexpr int64_t ticks_per_minute = 60 * ticks_per_second;
constexpr int64_t ticks_per_hour = 60 * ticks_per_minute;
constexpr int64_t ticks_per_day = 24 * ticks_per_hour;

// 584388 days from 0001-01-01 to 1601-01-01, the origin of file times.
constexpr int64_t file_time_origin_ticks = 5049112320000000000LL;
constexpr int64_t file_time_units_per_second = 10000000;
constexpr int64_t file_time_origin_to_unix_epoch_seconds = 11644473600LL;

// Whole seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t unix_epoch_seconds = 62135596800LL;
constexpr int64_t time_t_limit = 2147483647;

// Julian day number of 0001-01-01 in the proleptic Gregorian calendar.
constexpr int64_t julian_day_of_origin = 1721426;

}  // namespace

timestamp_t timestamp_t::from_file_time(uint64_t file_time) {
  // One 100-ns file-time unit is ten 10-ns ticks; the origin offset moves 1601-01-01 onto
  // 0001-01-01.
  return from_ticks(static_cast<int64_t>(file_time * 10 + static_cast<uint64_t>(file_time_origin_ticks)));
}

timestamp_t timestamp_t::now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t file_time =
      static_cast<uint64_t>(now.tv_sec + file_time_origin_to_unix_epoch_seconds) * file_time_units_per_second +
      static_cast<uint64_t>(now.tv_nsec / 100);
  return from_file_time(file_time);
}

civil_date_t civil_date(timestamp_t t) {
  if (t.ticks == 0) return {0, 0, 0};
  // Fliegel and Van Flandern's conversion of a Julian day number; every division truncates.
  int64_t l = t.ticks / ticks_per_day + julian_day_of_origin + 68569;
  int64_t n = 4 * l / 146097;
  l = l - (146097 * n + 3) / 4;
  int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  int64_t j = 80 * l / 2447;
  int64_t day = l - 2447 * j / 80;
  l = j / 11;
  int64_t month = j + 2 - 12 * l;
  int64_t year = 100 * (n - 49) + i + l;
  if (year < 1) --year;
  return {static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)};
}

time_of_day_t time_of_day(timestamp_t t) {
  // Each field is the remainder below the next larger unit: 90 minutes and 1.5 seconds past
  // midnight give 1:30:01.500.
  return {static_cast<int>(t.ticks % ticks_per_day / ticks_per_hour),
          static_cast<int>(t.ticks % ticks_per_hour / ticks_per_minute),
          static_cast<int>(t.ticks % ticks_per_minute / ticks_per_second),
          static_cast<int>(t.ticks % ticks_per_second / ticks_per_millisecond)};
}

time_t to_time_t(timestamp_t t) {
  int64_t seconds = t.ticks / ticks_per_second;
  // Comparing whole seconds before subtracting keeps the result inside 32 bits even where time_t
  // is wider.
  if (seconds <= unix_epoch_seconds) return 0;
  if (seconds >= unix_epoch_seconds + time_t_limit + 1) return time_t_limit;
  return static_cast<time_t>(seconds - unix_epoch_seconds);
}

timegap_t local_bias(time_t value) {
  tm local{};
  tm utc{};
  localtime_r(&value, &local);
  gmtime_r(&value, &utc);
  // Around New Year the days of the year of the two break-downs belong to different years.
  int64_t days = local.tm_year > utc.tm_year ? -1 : local.tm_year < utc.tm_year ? 1 : utc.tm_yday - local.tm_yday;
  int64_t seconds =
      ((days * 24 + utc.tm_hour - local.tm_hour) * 60 + utc.tm_min - local.tm_min) * 60 + utc.tm_sec - local.tm_sec;
  return timegap_t::from_ticks(seconds * ticks_per_second);
}

timestamp_t to_local_time(timestamp_t t) {
  // The bias is taken at t's own instant, after to_time_t has clamped it into range.
  return t - local_bias(to_time_t(t));
}
