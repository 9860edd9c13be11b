#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "io/detail/loop_timers.h"

namespace io {

// A link's idle timeout: the timer and when traffic last came. Each chunk only notes the time, since re-arming the
// timer per chunk would cost a timer update, and a handler, each time; when the timer ends early for the traffic
// since, it waits for the rest. Made only for a timeout that is set: links that run without one never hold a timer,
// nor read the clock per chunk. The owner's strand alone calls it; on_end is the owner's completion of the wait,
// bound to that strand.
class idle_timer {
 public:
  // Null for +infinity.
  static std::unique_ptr<idle_timer> for_timeout(boost::asio::io_context& loop,
                                                 const boost::posix_time::time_duration& timeout);
  idle_timer(boost::asio::io_context& loop, const boost::posix_time::time_duration& timeout)
      : timer_(loop), timeout_(timeout) {}

  const boost::posix_time::time_duration& timeout() const { return timeout_; }
  bool finite() const { return !timeout_.is_pos_infinity(); }
  // Ends the wait, which completes as aborted; the number of waits ended.
  std::size_t cancel();
  // A new timeout, the wait ended: the owner starts it again if it wants.
  std::size_t reset(const boost::posix_time::time_duration& timeout);

  // Counts from now.
  template <typename Handler>
  void start(Handler&& on_end) {
    last_activity_ = std::chrono::steady_clock::now();
    arm(timeout_, std::forward<Handler>(on_end));
  }
  // Traffic came; false when no wait runs, which the owner starts then.
  bool note_activity();
  // The wait ended (not aborted): true when the timeout has passed since the last traffic, else it waits for the
  // rest with on_end.
  template <typename Handler>
  bool due(Handler&& on_end) {
    armed_ = false;
    const std::chrono::microseconds timeout(timeout_.total_microseconds());
    const auto silent =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - last_activity_);
    if (silent >= timeout) return true;
    arm(boost::posix_time::microseconds((timeout - silent).count()), std::forward<Handler>(on_end));
    return false;
  }
  // The wait failed: no wait runs.
  void failed() { armed_ = false; }

 private:
  template <typename Handler>
  void arm(const boost::posix_time::time_duration& after, Handler&& on_end) {
    // Re-arming cancels the pending wait, which then completes as aborted.
    timer_.expires_from_now(after);
    armed_ = true;
    timer_.async_wait(std::forward<Handler>(on_end));
  }

  deadline_timer_t timer_;
  boost::posix_time::time_duration timeout_;
  std::chrono::steady_clock::time_point last_activity_;
  bool armed_ = false;
};

}  // namespace io
