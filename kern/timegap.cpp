#include "kern/timegap.h"

#include <cstdio>

namespace {

constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();
constexpr int tick_exponent = -8;
constexpr int day_exponent = 3;

// Ticks per unit for the exponents -8 (one tick) to 3 (one day).
constexpr int64_t unit_ticks[] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000LL, 6000000000LL, 360000000000LL, 8640000000000LL,
};

// Ticks in one unit of exponent (at least -8); false when the unit is longer than any span.
bool ticks_per_unit(long long exponent, int64_t& out) {
  if (exponent <= day_exponent) {
    out = unit_ticks[exponent - tick_exponent];
    return true;
  }
  int64_t ticks = unit_ticks[day_exponent - tick_exponent];
  for (long long e = day_exponent; e < exponent; ++e) {
    if (ticks > int64_max / 10) return false;
    ticks *= 10;
  }
  out = ticks;
  return true;
}

// Units per tick of an exponent below -8; false when there are more than a span can count.
bool units_per_tick(long long exponent, int64_t& out) {
  int64_t units = 1;
  for (long long e = tick_exponent; e > exponent; --e) {
    if (units > int64_max / 10) return false;
    units *= 10;
  }
  out = units;
  return true;
}

int64_t saturated(int64_t sign_a, int64_t sign_b) {
  if (sign_a == 0 || sign_b == 0) return 0;
  return (sign_a < 0) != (sign_b < 0) ? int64_min : int64_max;
}

int64_t saturating_multiply(int64_t a, int64_t b) {
  int64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return saturated(a, b);
  return product;
}

int64_t sign_of(int64_t value) {
  return value > 0 ? 1 : value < 0 ? -1 : 0;
}

// The part of ticks below one unit of exponent + range (keeping the sign); all of ticks when range is 0.
int64_t ticks_within_range(int64_t ticks, int exponent, int range) {
  if (range == 0) return ticks;
  long long top = static_cast<long long>(exponent) + range;
  if (top < tick_exponent) return 0;
  int64_t unit;
  if (!ticks_per_unit(top, unit)) return ticks;
  return ticks % unit;
}

int64_t count_units(int64_t ticks, int exponent) {
  int64_t factor;
  if (exponent >= tick_exponent) return ticks_per_unit(exponent, factor) ? ticks / factor : 0;
  return units_per_tick(exponent, factor) ? saturating_multiply(ticks, factor) : saturated(ticks, 1);
}

}  // namespace

timegap_t::timegap_t(int64_t value, int exponent) {
  int64_t factor;
  if (exponent >= tick_exponent) {
    ticks = ticks_per_unit(exponent, factor) ? saturating_multiply(value, factor) : saturated(value, 1);
  } else {
    ticks = units_per_tick(exponent, factor) ? value / factor : 0;
  }
}

int64_t timegap_t::in_units(int exponent, int range) const {
  return count_units(ticks_within_range(ticks, exponent, range), exponent);
}

int64_t timegap_t::in_units_at_least_one(int exponent, int range) const {
  int64_t remainder = ticks_within_range(ticks, exponent, range);
  int64_t units = count_units(remainder, exponent);
  return units != 0 ? units : sign_of(remainder);
}

void append_timegap_text(timegap_t gap, std::string& out) {
  out.reserve(out.size() + 80);
  char field[48];
  int64_t days = gap.in_units(day_exponent, 0);
  if (days != 0) {
    std::snprintf(field, sizeof field, "%02u-", static_cast<unsigned>(static_cast<uint32_t>(days)));
    out += field;
  }
  std::snprintf(field, sizeof field, "%02u:%02u:%02u", static_cast<unsigned>(static_cast<uint32_t>(gap.in_units(2, 1))),
                static_cast<unsigned>(static_cast<uint32_t>(gap.in_units(1, 1))),
                static_cast<unsigned>(static_cast<uint32_t>(gap.in_units(0, 1))));
  out += field;
}
