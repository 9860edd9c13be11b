#include "io/proto/body_budget.h"

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <utility>
#include <vector>

namespace io {
namespace proto {

namespace {

void tell(const boost::weak_ptr<body_budget_t::waiter_iface>& weak) {
  if (const boost::shared_ptr<body_budget_t::waiter_iface> waiter = weak.lock()) waiter->on_budget_free();
}

std::uint64_t bytes_per_turn(std::uint64_t pace, body_budget_t::clock_type::duration turn_time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(turn_time).count();
  return std::max<std::uint64_t>(1, pace * static_cast<std::uint64_t>(std::max<decltype(ms)>(ms, 0)) / 1000);
}

}  // namespace

body_budget_t::charge_t::charge_t(charge_t&& other) noexcept
    : budget_(std::move(other.budget_)), ticket_(other.ticket_), bytes_(other.bytes_) {
  other.ticket_ = 0;
  other.bytes_ = 0;
}

body_budget_t::charge_t& body_budget_t::charge_t::operator=(charge_t&& other) noexcept {
  if (this == &other) return *this;
  release();
  budget_ = std::move(other.budget_);
  ticket_ = other.ticket_;
  bytes_ = other.bytes_;
  other.ticket_ = 0;
  other.bytes_ = 0;
  return *this;
}

void body_budget_t::charge_t::add(const std::shared_ptr<body_budget_t>& budget, std::uint64_t bytes) {
  if (bytes == 0) return;
  if (!budget_) {
    budget_ = budget;
    ticket_ = budget_->next_ticket_.fetch_add(1, std::memory_order_relaxed);
  }
  budget_->used_.fetch_add(bytes, std::memory_order_relaxed);
  bytes_ += bytes;
}

void body_budget_t::charge_t::received_whole() {
  if (budget_) budget_->end_turn(ticket_);
}

void body_budget_t::charge_t::release() {
  if (!budget_) return;
  const std::shared_ptr<body_budget_t> budget = std::move(budget_);
  const std::uint64_t bytes = bytes_;
  bytes_ = 0;
  budget->give_back(ticket_, bytes);
  ticket_ = 0;
}

body_budget_t::body_budget_t(std::uint64_t limit, clock_type::duration turn_time, std::uint64_t useful_pace,
                             std::uint64_t overdraft)
    : limit_(limit),
      turn_time_(turn_time),
      useful_bytes_per_turn_(bytes_per_turn(useful_pace, turn_time)),
      overdraft_(overdraft) {}

const std::shared_ptr<body_budget_t>& body_budget_t::process_wide() {
  static const std::shared_ptr<body_budget_t> budget = std::make_shared<body_budget_t>(process_limit);
  return budget;
}

std::size_t body_budget_t::read_window() const {
  const std::uint64_t taken = used();
  const std::uint64_t room = taken < limit_ ? limit_ - taken : 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>(room, spent_read_window));
}

body_budget_t::admission body_budget_t::admit(const charge_t& body, const boost::weak_ptr<waiter_iface>& waiter) {
  // Most bodies arrive while there is room: no lock for them. The turn is looked at too, so that a holder always
  // learns it holds it, and watches its own pace.
  if (!spent() && turn_.load(std::memory_order_relaxed) != body.ticket_) return admission::room;
  boost::weak_ptr<waiter_iface> chosen;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    leave_line(body.ticket_);
    // Checked under the lock, so a give_back that drops the total after it finds this waiter in line.
    if (turn_.load(std::memory_order_relaxed) == body.ticket_) return hold_at_ceiling(waiter);
    if (!spent()) return admission::room;
    join_line(body.ticket_, waiter);
    if (turn_.load(std::memory_order_relaxed) == 0) {
      chosen = hand_turn_on();
      if (turn_.load(std::memory_order_relaxed) == body.ticket_) return hold_at_ceiling(waiter);
    }
  }
  tell(chosen);
  return admission::wait;
}

body_budget_t::admission body_budget_t::hold_at_ceiling(const boost::weak_ptr<waiter_iface>& waiter) {
  if (!over_ceiling()) return admission::turn;
  holder_waiter_ = waiter;
  return admission::wait;
}

bool body_budget_t::pass_turn(const charge_t& body, const boost::weak_ptr<waiter_iface>& waiter, bool only_to_fresh) {
  boost::weak_ptr<waiter_iface> chosen;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Past the ceiling nobody could read with the turn either.
    if (turn_.load(std::memory_order_relaxed) != body.ticket_ || line_.empty() || !spent() || over_ceiling())
      return false;
    if (only_to_fresh && line_.begin()->first >= lost_places) return false;
    // Behind everyone who waits now, and behind every body that never held the turn.
    place_of_[body.ticket_] = lost_places + next_place_++;
    chosen = hand_turn_on();
    join_line(body.ticket_, waiter);
  }
  tell(chosen);
  return true;
}

bool body_budget_t::others_wait(const charge_t& body) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto place = place_of_.find(body.ticket_);
  const bool in_line = place != place_of_.end() && line_.count(place->second) != 0;
  return line_.size() > (in_line ? 1u : 0u);
}

void body_budget_t::join_line(std::uint64_t ticket, const boost::weak_ptr<waiter_iface>& waiter) {
  const auto kept = place_of_.emplace(ticket, next_place_);
  if (kept.second) ++next_place_;
  line_[kept.first->second] = waiting_t{ticket, waiter};
}

void body_budget_t::leave_line(std::uint64_t ticket) {
  const auto place = place_of_.find(ticket);
  if (place != place_of_.end()) line_.erase(place->second);
}

boost::weak_ptr<body_budget_t::waiter_iface> body_budget_t::hand_turn_on() {
  holder_waiter_.reset();
  if (line_.empty()) {
    turn_.store(0, std::memory_order_relaxed);
    return boost::weak_ptr<waiter_iface>();
  }
  const auto first = line_.begin();
  turn_.store(first->second.ticket, std::memory_order_relaxed);
  boost::weak_ptr<waiter_iface> chosen = std::move(first->second.waiter);
  place_of_.erase(first->second.ticket);
  line_.erase(first);
  return chosen;
}

void body_budget_t::end_turn(std::uint64_t ticket) {
  boost::weak_ptr<waiter_iface> chosen;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    leave_line(ticket);
    place_of_.erase(ticket);
    if (turn_.load(std::memory_order_relaxed) != ticket) return;
    chosen = hand_turn_on();
  }
  tell(chosen);
}

void body_budget_t::give_back(std::uint64_t ticket, std::uint64_t bytes) {
  const std::uint64_t left = used_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  std::vector<boost::weak_ptr<waiter_iface>> woken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    leave_line(ticket);
    place_of_.erase(ticket);
    if (turn_.load(std::memory_order_relaxed) == ticket) {
      woken.push_back(hand_turn_on());
    } else if (!holder_waiter_.expired() && left < limit_ + overdraft_) {
      woken.push_back(std::move(holder_waiter_));
      holder_waiter_.reset();
    }
    if (left <= limit_) {
      // Room: every waiter asks again on its own strand, and those that come too late wait again where they stood.
      for (auto& entry : line_) woken.push_back(std::move(entry.second.waiter));
      line_.clear();
    }
  }
  // Outside the lock: each waiter only posts onto its strand, where it asks again.
  for (const boost::weak_ptr<waiter_iface>& weak : woken) tell(weak);
}

}  // namespace proto
}  // namespace io
