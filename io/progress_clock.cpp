/*
 * Converts stall times to the watches' millisecond form and keeps the clock's state: the
 * constructor fixes stall and step, excuse, hold and release move the quiet time, and next_look
 * turns a quiet time into the next wait.
 */
#include "io/progress_clock.h"

#include <algorithm>
#include <limits>

namespace io {

namespace {

std::uint32_t bounded_milliseconds(std::int64_t ms, bool positive) {
  // Non-positive times are never (0); a positive time that truncates to 0 ms becomes 1, so 300 µs
  // gives 1.
  if (!positive) return 0;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 1, std::numeric_limits<std::uint32_t>::max()));
}

// Positive times under a millisecond are one, as watch_milliseconds makes them; the rest are never.
progress_clock::clock_type::duration stall_of(progress_clock::clock_type::duration time) {
  if (time <= progress_clock::clock_type::duration::zero()) return progress_clock::clock_type::duration::zero();
  return std::max<progress_clock::clock_type::duration>(time, std::chrono::milliseconds(1));
}

// Long enough to cost nothing, short enough that no caller's sum of now and a step can overflow.
constexpr std::chrono::hours never_step(24);

}  // namespace

std::uint32_t watch_milliseconds(std::chrono::steady_clock::duration time) {
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
  return bounded_milliseconds(ms, time > std::chrono::steady_clock::duration::zero());
}

std::uint32_t watch_milliseconds(const boost::posix_time::time_duration& time) {
  if (time.is_special()) return 0;
  return bounded_milliseconds(time.total_milliseconds(), time.ticks() > 0);
}

progress_clock::progress_clock(clock_type::duration stall, int looks_per_stall)
    : stall_(stall_of(stall)),
      step_(never_stalls()
                ? clock_type::duration(never_step)
                : std::max<clock_type::duration>(stall_ / std::max(looks_per_stall, 1), std::chrono::milliseconds(1))),
      since_(clock_type::now()) {}

void progress_clock::excuse(clock_type::duration time) {
  if (time <= clock_type::duration::zero()) return;
  if (held_) {
    // While held, the excuse comes off the frozen quiet time instead, because release rebuilds
    // since_ from it.
    held_quiet_ = std::max(clock_type::duration::zero(), held_quiet_ - time);
    return;
  }
  // Capped at now so that the quiet time never goes negative.
  since_ = std::min(clock_type::now(), since_ + time);
}

void progress_clock::hold() {
  if (held_) return;
  held_quiet_ = quiet();
  held_ = true;
}

void progress_clock::release() {
  if (!held_) return;
  held_ = false;
  // Quiet resumes where hold froze it: 5 s of held quiet puts since_ five seconds before the
  // release.
  since_ = clock_type::now() - held_quiet_;
}

std::optional<progress_clock::clock_type::duration> progress_clock::next_look(clock_type::duration quiet) const {
  if (never_stalls()) return step_;
  if (quiet >= stall_) return std::nullopt;
  // Stall 1600 ms, step 100 ms, quiet 1550 ms: the next look waits 50 ms and lands on the stall.
  return std::min(stall_ - quiet, step_);
}

}  // namespace io
