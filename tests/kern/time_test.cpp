/*
 * Checks the kernel's time types against independent arithmetic. timestamp_t counts ticks of ten
 * nanoseconds, with day 0 being 0001-01-01, and timegap_t is a signed tick span. Free functions
 * turn timestamps into civil dates, times of day, time_t values and local time. The helpers below
 * give a Gregorian successor oracle, a date comparer with readable failures, a guard that swaps
 * the TZ zone for one scope and a UTC-to-time_t converter. The arithmetic tests require saturation
 * at both ends of the int64 range rather than wraparound.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "kern/timegap.h"
#include "kern/timestamp.h"

namespace {

// 10^8 ticks a second, so one tick is 10 ns and a file-time unit of 100 ns is 10 ticks.
constexpr int64_t tick_second = 100000000;
// 86400 * 10^8 = 8.64e12 ticks; int64_max / tick_day is 1067519 whole days, the last day the tick
// range reaches.
constexpr int64_t tick_day = 86400 * tick_second;
constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();

// Midnight that starts the given day number: day 0 is 0001-01-01, 719162 is 1970-01-01 and 730119
// is 2000-01-01.
timestamp_t day_start(int64_t days) {
  return timestamp_t::from_ticks(days * tick_day);
}

bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Steps a date on by one day using only is_leap, so the long test checks civil_date against code
// it shares nothing with. For {1900, 2, 28}: 1900 divides by 100 but not by 400, so last is 28 and
// the result is {1900, 3, 1}.
civil_date_t next_day(civil_date_t d) {
  static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int last = month_days[d.month - 1] + (d.month == 2 && is_leap(d.year) ? 1 : 0);
  if (d.day < last) return {d.year, d.month, d.day + 1};
  if (d.month < 12) return {d.year, d.month + 1, 1};
  return {d.year + 1, 1, 1};
}

::testing::AssertionResult same_date(civil_date_t expected, civil_date_t actual) {
  // Compares field by field and puts both dates into the failure message.
  if (expected.year == actual.year && expected.month == actual.month && expected.day == actual.day)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << expected.year << "-" << expected.month << "-" << expected.day
                                       << ", got " << actual.year << "-" << actual.month << "-" << actual.day;
}

// Sets TZ for one test and puts the previous zone back.
class zone_guard {
 public:
  // Saves the old TZ before overwriting it; tzset makes the C library reread TZ, so conversions
  // see the new zone at once.
  explicit zone_guard(const char* zone) {
    const char* old = std::getenv("TZ");
    // An unset TZ must be unset again rather than set to some value, so its absence is recorded
    // apart from the saved text.
    had_zone_ = old != nullptr;
    if (had_zone_) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Restores or removes TZ, then calls tzset again so later code sees the original zone.
  ~zone_guard() {
    if (had_zone_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_zone_ = false;
  std::string saved_;
};

// timegm, unlike mktime, ignores TZ, so these moments do not depend on the zone a case installs.
time_t utc_time(int year, int month, int day, int hour, int minute, int second) {
  tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return timegm(&parts);
}

}  // namespace

TEST(civil_date, known_days_leap_rules_and_range_ends) {
  struct {
    int64_t days;
    civil_date_t date;
  } cases[] = {
      {1, {1, 1, 2}},           {31, {1, 2, 1}},          {365, {2, 1, 1}},        {584388, {1601, 1, 1}},
      {693653, {1900, 2, 28}},  {693654, {1900, 3, 1}},   {719162, {1970, 1, 1}},  {730119, {2000, 1, 1}},
      {730178, {2000, 2, 29}},  {730179, {2000, 3, 1}},   {766702, {2100, 2, 28}}, {766703, {2100, 3, 1}},
      {734854, {2012, 12, 18}}, {1067519, {2923, 10, 9}}, {-1, {-1, 12, 31}},
  };
  // The table covers the century rules (1900 and 2100 not leap, 2000 leap), the 1601 and 1970
  // origins, and day -1, which gives year -1.
  for (const auto& c : cases) EXPECT_TRUE(same_date(c.date, civil_date(day_start(c.days)))) << c.days;

  // The default timestamp, tick 0, gives an all-zero date, while tick 1 and the last tick of day 0
  // both fall on 0001-01-01.
  EXPECT_TRUE(same_date({0, 0, 0}, civil_date(timestamp_t())));
  EXPECT_TRUE(same_date({1, 1, 1}, civil_date(timestamp_t::from_ticks(1))));
  EXPECT_TRUE(same_date({1, 1, 1}, civil_date(timestamp_t::from_ticks(tick_day - 1))));
  // int64_max ticks fall on day 1067519, 2923-10-09, the latest date there is.
  EXPECT_TRUE(same_date({2923, 10, 9}, civil_date(timestamp_t::from_ticks(int64_max))));
}

TEST(civil_date, every_day_follows_the_previous_one) {
  civil_date_t expected{1, 1, 1};
  // Walks all 1067519 days to the top of the tick range and stops at the first mismatch, so one
  // error cannot flood the output with a million failures.
  for (int64_t days = 1; days <= int64_max / tick_day; ++days) {
    expected = next_day(expected);
    ::testing::AssertionResult same = same_date(expected, civil_date(day_start(days)));
    if (!same) {
      ADD_FAILURE() << "day " << days << ": " << same.message();
      return;
    }
  }
}

TEST(time_of_day, splits_the_day_down_to_milliseconds) {
  // 2000-01-01 13:04:59.789 plus 99999 ticks, one tick short of the next millisecond; expecting
  // 789 shows the fields truncate rather than round.
  int64_t ticks = 730119 * tick_day + ((13 * 60 + 4) * 60 + 59) * tick_second + 789 * 100000 + 99999;
  time_of_day_t tod = time_of_day(timestamp_t::from_ticks(ticks));
  EXPECT_EQ(13, tod.hour);
  EXPECT_EQ(4, tod.minute);
  EXPECT_EQ(59, tod.second);
  EXPECT_EQ(789, tod.millisecond);

  tod = time_of_day(day_start(5));
  EXPECT_EQ(0, tod.hour + tod.minute + tod.second + tod.millisecond);
}

TEST(timestamp, file_time_origin_and_unix_epoch) {
  // 584388 days times 8.64e12 ticks: file time 0 is midnight starting 1601-01-01.
  EXPECT_EQ(5049112320000000000LL, timestamp_t::from_file_time(0).ticks);
  EXPECT_TRUE(same_date({1601, 1, 1}, civil_date(timestamp_t::from_file_time(0))));

  // 116444736000000000 file-time units of 100 ns after 1601 land on day 719162, the Unix epoch.
  timestamp_t epoch = timestamp_t::from_file_time(116444736000000000ULL);
  EXPECT_EQ(719162 * tick_day, epoch.ticks);
  EXPECT_EQ(0, to_time_t(epoch));
  EXPECT_EQ(1, to_time_t(epoch + timegap_t(1, 0)));
  // Tenths of a file-time unit do not exist: the tick count is always a multiple of 10.
  EXPECT_EQ(epoch.ticks + 10, timestamp_t::from_file_time(116444736000000001ULL).ticks);
}

// Instants before the epoch, including the default timestamp, give 0, and fractions of a second
// are dropped (999 ms gives 0). Everything from 2^31 seconds on, such as 2040-01-01 or the last
// tick, gives 2147483647.
TEST(timestamp, to_time_t_clamps_to_the_32_bit_range) {
  timestamp_t epoch = day_start(719162);
  struct {
    timestamp_t point;
    time_t expected;
  } cases[] = {
      {timestamp_t(), 0},
      {epoch - timegap_t(1, 0), 0},
      {epoch + timegap_t(999, -3), 0},
      {epoch + timegap_t(1, 0), 1},
      {epoch + timegap_t(2147483646, 0), 2147483646},
      {epoch + timegap_t(2147483647, 0), 2147483647},
      {epoch + timegap_t(2147483648LL, 0), 2147483647},
      {day_start(744729), 2147483647},  // 2040-01-01
      {timestamp_t::from_ticks(int64_max), 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, to_time_t(c.point)) << c.point.ticks;
}

TEST(timestamp, now_agrees_with_the_system_clock) {
  time_t before = time(nullptr);
  timestamp_t now = timestamp_t::now();
  time_t after = time(nullptr);
  // Seconds since the Unix epoch taken from the ticks; the one-second slack around before and
  // after absorbs time() truncating to whole seconds.
  time_t seconds = (now.ticks - 719162 * tick_day) / tick_second;
  EXPECT_GE(seconds, before - 1);
  EXPECT_LE(seconds, after + 1);
  EXPECT_GE(civil_date(now).year, 2024);
  EXPECT_LE(now - timegap_t(10, 0), timestamp_t::now());
}

TEST(timestamp, arithmetic_with_spans) {
  timestamp_t start = day_start(730119);
  // timegap_t(1, 1) is one minute, exponent 1 being minutes, so the difference is 60 seconds with
  // the sign of the order.
  timestamp_t later = start + timegap_t(1, 1);
  EXPECT_EQ(timegap_t(60, 0), later - start);
  EXPECT_EQ(timegap_t(-60, 0), start - later);
  EXPECT_EQ(start, later - timegap_t(1, 1));
  EXPECT_LT(start, later);
  EXPECT_NE(start, later);
  later -= timegap_t(30, 0);
  EXPECT_EQ(timegap_t(30, 0), later - start);
}

TEST(timegap, made_from_units) {
  struct {
    int64_t value;
    int exponent;
    int64_t ticks;
  } cases[] = {
      {1, -8, 1},
      {1, -3, 100000},
      {7, 0, 700000000},
      {1, 1, 6000000000LL},
      {1, 2, 360000000000LL},
      {1, 3, 8640000000000LL},
      {1, 4, 86400000000000LL},
      {-2, 2, -720000000000LL},
      {5, -9, 0},
      {15, -9, 1},
      {-15, -9, -1},
      {123456, -11, 123},
      {int64_max, -100, 0},
      {int64_max, 0, int64_max},
      {-int64_max, 1, int64_min},
      {1, 100, int64_max},
      {-1, 100, int64_min},
      {0, 100, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ticks, timegap_t(c.value, c.exponent).ticks) << c.value << "e" << c.exponent;
}

// Range 0 gives the whole count in the unit, and range n the remainder within the unit n steps up
// the same ladder. For 1 day 1 h 1 min 1 s 5 ms, hours give 25 with range 0 and 1 with range 1,
// and milliseconds with range 3 give 5. A range past the top counts whole, a negative range gives
// 0, and negative gaps give negative parts.
TEST(timegap, read_in_units_with_ranges) {
  timegap_t day_hour_minute_second_ms = timegap_t(90061, 0) + timegap_t(5, -3);
  timegap_t minus_hour_minute_second = timegap_t(-3661, 0);
  struct {
    timegap_t gap;
    int exponent;
    int range;
    int64_t expected;
  } cases[] = {
      {day_hour_minute_second_ms, 3, 0, 1},  {day_hour_minute_second_ms, 2, 0, 25},
      {day_hour_minute_second_ms, 2, 1, 1},  {day_hour_minute_second_ms, 1, 1, 1},
      {day_hour_minute_second_ms, 0, 1, 1},  {day_hour_minute_second_ms, -3, 0, 90061005},
      {day_hour_minute_second_ms, -3, 3, 5}, {day_hour_minute_second_ms, 0, 100, 90061},
      {day_hour_minute_second_ms, 0, -9, 0}, {minus_hour_minute_second, 2, 1, -1},
      {minus_hour_minute_second, 1, 1, -1},  {minus_hour_minute_second, 0, 1, -1},
      {minus_hour_minute_second, 3, 0, 0},   {timegap_t::from_ticks(3), -9, 0, 30},
      {timegap_t::from_ticks(3), -10, 1, 0}, {timegap_t::max(), -30, 0, int64_max},
      {timegap_t::max(), 100, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, c.gap.in_units(c.exponent, c.range)) << c.gap.ticks << " " << c.exponent << "/" << c.range;
}

// A nonzero gap shorter than one unit reads as 1 or -1 with its own sign, zero stays 0, and longer
// gaps truncate as in_units does: 2.5 ms gives 2.
TEST(timegap, at_least_one_unit_keeps_the_sign) {
  struct {
    timegap_t gap;
    int64_t milliseconds;
  } cases[] = {
      {timegap_t::from_ticks(1), 1},
      {timegap_t::from_ticks(-1), -1},
      {timegap_t(), 0},
      {timegap_t(25, -4), 2},
      {timegap_t(-25, -4), -2},
      {timegap_t(3, 0), 3000},
      {timegap_t::max(), 92233720368547LL},
  };
  for (const auto& c : cases) EXPECT_EQ(c.milliseconds, c.gap.in_units_at_least_one(-3, 0)) << c.gap.ticks;
}

TEST(timegap, arithmetic_and_order) {
  timegap_t a(90, 0);
  timegap_t b(1, 1);
  EXPECT_EQ(timegap_t(150, 0), a + b);
  EXPECT_EQ(timegap_t(30, 0), a - b);
  EXPECT_EQ(timegap_t(-30, 0), b - a);
  EXPECT_EQ(timegap_t(-90, 0), -a);
  EXPECT_LT(-a, timegap_t());
  EXPECT_GT(a, b);
  EXPECT_LE(b, b);
  EXPECT_LT(a, timegap_t::max());
}

// Every sum, difference and negation clamps to int64_min or int64_max instead of wrapping, while
// results that fit stay exact: now - max is now.ticks - int64_max, min + max is -1, and negating
// int64_min gives int64_max.
TEST(time_arithmetic, saturates_at_the_ends_of_the_range) {
  const timegap_t longest = timegap_t::max();
  const timegap_t most_negative = timegap_t::from_ticks(int64_min);
  const timegap_t tick = timegap_t::from_ticks(1);
  const timestamp_t now = day_start(739000);
  const timestamp_t latest = timestamp_t::from_ticks(int64_max);
  const timestamp_t earliest = timestamp_t::from_ticks(int64_min);
  // The lambdas take the point by value, so the compound operators run on copies and the const
  // inputs stay unchanged for later cases.
  auto added = [](auto point, timegap_t gap) { return point += gap; };
  auto subtracted = [](auto point, timegap_t gap) { return point -= gap; };
  struct {
    const char* expression;
    int64_t result;
    int64_t expected;
  } cases[] = {
      {"now + max", (now + longest).ticks, int64_max},
      {"now += max", added(now, longest).ticks, int64_max},
      {"now - min", (now - most_negative).ticks, int64_max},
      {"now -= min", subtracted(now, most_negative).ticks, int64_max},
      {"latest + tick", (latest + tick).ticks, int64_max},
      {"earliest - tick", (earliest - tick).ticks, int64_min},
      {"-5 - max", (timestamp_t::from_ticks(-5) - longest).ticks, int64_min},
      {"now - max", (now - longest).ticks, now.ticks - int64_max},
      {"now + -max", (now + -longest).ticks, now.ticks - int64_max},
      {"latest - earliest", (latest - earliest).ticks, int64_max},
      {"earliest - latest", (earliest - latest).ticks, int64_min},
      {"now - latest", (now - latest).ticks, now.ticks - int64_max},
      {"max + tick", (longest + tick).ticks, int64_max},
      {"max += tick", added(longest, tick).ticks, int64_max},
      {"min - tick", (most_negative - tick).ticks, int64_min},
      {"min -= tick", subtracted(most_negative, tick).ticks, int64_min},
      {"max - min", (longest - most_negative).ticks, int64_max},
      {"min + max", (most_negative + longest).ticks, -1},
      {"-min", (-most_negative).ticks, int64_max},
      {"-max", (-longest).ticks, -int64_max},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.result) << c.expression;
}

// Spans print as HH:MM:SS, with a day count of at least two digits and a dash in front from one
// day on. Milliseconds are dropped (86399999 ms gives 23:59:59), and the text is appended after
// what the string already holds.
TEST(timegap, text_of_spans) {
  struct {
    timegap_t gap;
    const char* text;
  } cases[] = {
      {timegap_t(), "00:00:00"},
      {timegap_t(3661, 0), "01:01:01"},
      {timegap_t(86399999, -3), "23:59:59"},
      {timegap_t(90000, 0), "01-01:00:00"},
      {timegap_t(100, 3) + timegap_t(59, 0), "100-00:00:59"},
  };
  for (const auto& c : cases) {
    std::string text = "up ";
    append_timegap_text(c.gap, text);
    EXPECT_EQ(std::string("up ") + c.text, text);
  }
}

// The bias is UTC minus local time, in ticks, so zones east of UTC give negative values: <+01>-1
// gives -3600 s. The POSIX zone strings cover half-hour and extreme offsets, instants either side
// of a local new year, and CET in summer (-7200) and winter (-3600).
TEST(local_bias, fixed_zones_around_new_year) {
  struct {
    const char* zone;
    time_t moment;
    int64_t bias_seconds;
  } cases[] = {
      {"UTC0", utc_time(2012, 12, 18, 14, 30, 12), 0},
      {"<+01>-1", utc_time(2012, 12, 18, 14, 30, 12), -3600},
      {"<+01>-1", utc_time(1999, 12, 31, 23, 0, 0), -3600},  // local midnight on 1 January
      {"<+01>-1", utc_time(1999, 12, 31, 22, 59, 59), -3600},
      {"<-05>5", utc_time(2000, 1, 1, 2, 0, 0), 18000},  // still the old year locally
      {"<+0530>-5:30", utc_time(2000, 12, 31, 20, 0, 0), -19800},
      {"<+14>-14", utc_time(2001, 12, 31, 12, 0, 0), -50400},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc_time(2012, 7, 1, 12, 0, 0), -7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc_time(2012, 12, 1, 12, 0, 0), -3600},
  };
  for (const auto& c : cases) {
    // One guard per case: its destructor restores TZ before the next case installs its own zone.
    zone_guard zone(c.zone);
    EXPECT_EQ(c.bias_seconds * tick_second, local_bias(c.moment).ticks) << c.zone << " at " << c.moment;
  }
}

TEST(local_bias, local_time_of_a_log_line) {
  zone_guard zone("<+01>-1");
  // 2012-12-18 14:30:12.07 UTC, which in the +01 zone is 15:30:12 on the same date.
  timestamp_t utc = day_start(734854) + timegap_t(((14 * 60 + 30) * 60 + 12), 0) + timegap_t(7, -2);
  timestamp_t local = to_local_time(utc);
  EXPECT_TRUE(same_date({2012, 12, 18}, civil_date(local)));
  time_of_day_t tod = time_of_day(local);
  EXPECT_EQ(15, tod.hour);
  EXPECT_EQ(30, tod.minute);
  EXPECT_EQ(12, tod.second);
  // timegap_t(7, -2) is 0.07 s, so the millisecond field is 70.
  EXPECT_EQ(7, tod.millisecond / 10);
}
