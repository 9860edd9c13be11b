/*
 * Makes the idle timer only for a finite timeout, ends its wait, and notes traffic by the clock
 * alone, leaving the timer untouched.
 */
#include "io/idle_timer.h"

namespace io {

std::unique_ptr<idle_timer> idle_timer::for_timeout(boost::asio::io_context& loop,
                                                    const boost::posix_time::time_duration& timeout) {
  if (timeout.is_pos_infinity()) return nullptr;
  return std::make_unique<idle_timer>(loop, timeout);
}

std::size_t idle_timer::cancel() {
  // Cleared at once, so note_activity answers false until the owner starts a wait again.
  armed_ = false;
  boost::system::error_code ignored;
  return timer_.cancel(ignored);
}

std::size_t idle_timer::reset(const boost::posix_time::time_duration& timeout) {
  timeout_ = timeout;
  return cancel();
}

bool idle_timer::note_activity() {
  if (!armed_) return false;
  last_activity_ = std::chrono::steady_clock::now();
  return true;
}

}  // namespace io
