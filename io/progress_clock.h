#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

namespace io {

// A stall or idle time as the watches keep it, in whole milliseconds: 0 for never (a zero, negative or special time),
// at least 1 for any positive time, at most UINT32_MAX. The clock below reads a time by the same rule.
std::uint32_t watch_milliseconds(std::chrono::steady_clock::duration time);
std::uint32_t watch_milliseconds(const boost::posix_time::time_duration& time);

// Judges something that should make progress by looking at it every step: once a look finds it quiet for the stall
// time, it has stalled. Progress is known only at a look, so a stall is seen up to one step late, never early. A
// watch that can try once more before it gives up (the peer's wake may wait behind the watch's timer) judges what
// that try moved one step later. A held clock does not count: its quiet time stands still and its looks never find a
// stall, for something that cannot be expected to move (a link held back is not read). A clock made with no stall
// time (zero or negative) never stalls, as a watch set to 0 must not: its looks find nothing, a day apart.
class progress_clock {
 public:
  typedef std::chrono::steady_clock clock_type;

  static constexpr int default_looks_per_stall = 16;

  // Quiet from now. A positive stall time under a millisecond counts as one.
  explicit progress_clock(clock_type::duration stall, int looks_per_stall = default_looks_per_stall);

  // Zero for a clock that never stalls.
  clock_type::duration stall_time() const { return stall_; }
  bool never_stalls() const { return stall_ == clock_type::duration::zero(); }
  // The wait between looks: the stall time over the looks per stall, at least a millisecond; a day for a clock that
  // never stalls.
  clock_type::duration step() const { return step_; }
  // Progress seen now: the quiet time starts over.
  void progressed() {
    since_ = clock_type::now();
    held_quiet_ = clock_type::duration::zero();
  }
  clock_type::duration quiet() const { return held_ ? held_quiet_ : clock_type::now() - since_; }

  // Time that must not count, measured elsewhere and already past: the quiet time loses it, down to nothing.
  void excuse(clock_type::duration time);

  // The quiet time stops while held and goes on from where it stood once released.
  void hold();
  void release();
  bool held() const { return held_; }

  // A look that saw progress or none: the wait before the next look, or nothing once the quiet time reached the stall.
  // A held clock is looked at every step all the same.
  std::optional<clock_type::duration> look(bool progress) {
    if (progress) progressed();
    if (held_) return step_;
    return next_look(quiet());
  }
  // The same for a quiet time judged elsewhere (the quietest of several clocks).
  std::optional<clock_type::duration> next_look(clock_type::duration quiet) const;
  // After the last try at a stall: what the try moved is judged one step later; a try that moved nothing ends it.
  std::optional<clock_type::duration> after_last_try(bool moved) const {
    return moved ? std::optional<clock_type::duration>(step_) : std::nullopt;
  }

 private:
  clock_type::duration stall_;
  clock_type::duration step_;
  clock_type::time_point since_;
  clock_type::duration held_quiet_{};
  bool held_ = false;
};

}  // namespace io
