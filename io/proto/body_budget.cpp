#include "io/proto/body_budget.h"

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <utility>
#include <vector>

namespace io {
namespace proto {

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

void body_budget_t::charge_t::release() {
  if (!budget_) return;
  const std::shared_ptr<body_budget_t> budget = std::move(budget_);
  const std::uint64_t bytes = bytes_;
  bytes_ = 0;
  budget->give_back(ticket_, bytes);
  ticket_ = 0;
}

const std::shared_ptr<body_budget_t>& body_budget_t::process_wide() {
  static const std::shared_ptr<body_budget_t> budget = std::make_shared<body_budget_t>(process_limit);
  return budget;
}

std::size_t body_budget_t::read_window() const {
  const std::uint64_t taken = used();
  const std::uint64_t room = taken < limit_ ? limit_ - taken : 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>(room, spent_read_window));
}

body_budget_t::admission body_budget_t::admit(const charge_t& body, std::uint64_t bytes_left,
                                              const boost::weak_ptr<waiter_iface>& waiter) {
  // Most bodies arrive while there is room: no lock for them. The turn is looked at too, so that a holder always
  // learns it holds it, and watches its own silence.
  if (!spent() && turn_.load(std::memory_order_relaxed) != body.ticket_) return admission::room;
  boost::weak_ptr<waiter_iface> chosen;
  admission answer;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(body.ticket_);
    // Checked under the lock, so a give_back that drops the total after it finds this waiter registered.
    if (turn_.load(std::memory_order_relaxed) == body.ticket_) return admission::turn;
    if (!spent()) return admission::room;
    waiting_[body.ticket_] = waiting_t{waiter, bytes_left};
    answer = admission::wait;
    if (turn_.load(std::memory_order_relaxed) == 0) {
      chosen = hand_turn_on();
      if (turn_.load(std::memory_order_relaxed) == body.ticket_) return admission::turn;
    }
  }
  if (const boost::shared_ptr<waiter_iface> woken = chosen.lock()) woken->on_budget_free();
  return answer;
}

bool body_budget_t::pass_turn(const charge_t& body, std::uint64_t bytes_left,
                              const boost::weak_ptr<waiter_iface>& waiter) {
  boost::weak_ptr<waiter_iface> chosen;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (turn_.load(std::memory_order_relaxed) != body.ticket_ || waiting_.empty() || !spent()) return false;
    chosen = hand_turn_on();
    waiting_[body.ticket_] = waiting_t{waiter, bytes_left};
  }
  if (const boost::shared_ptr<waiter_iface> woken = chosen.lock()) woken->on_budget_free();
  return true;
}

boost::weak_ptr<body_budget_t::waiter_iface> body_budget_t::hand_turn_on() {
  const waiting_map::iterator fewest =
      std::min_element(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
        return a.second.bytes_left < b.second.bytes_left ||
               (a.second.bytes_left == b.second.bytes_left && a.first < b.first);
      });
  if (fewest == waiting_.end()) {
    turn_.store(0, std::memory_order_relaxed);
    return boost::weak_ptr<waiter_iface>();
  }
  turn_.store(fewest->first, std::memory_order_relaxed);
  boost::weak_ptr<waiter_iface> chosen = std::move(fewest->second.waiter);
  waiting_.erase(fewest);
  return chosen;
}

void body_budget_t::give_back(std::uint64_t ticket, std::uint64_t bytes) {
  const std::uint64_t left = used_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  std::vector<boost::weak_ptr<waiter_iface>> woken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(ticket);
    const bool turn_freed = turn_.load(std::memory_order_relaxed) == ticket;
    if (turn_freed) turn_.store(0, std::memory_order_relaxed);
    if (waiting_.empty()) return;
    if (left <= limit_) {
      // Room: every waiter asks again on its own strand, and those that come too late wait again.
      woken.reserve(waiting_.size());
      for (auto& entry : waiting_) woken.push_back(std::move(entry.second.waiter));
      waiting_.clear();
    } else if (turn_freed) {
      woken.push_back(hand_turn_on());
    }
  }
  // Outside the lock: each waiter only posts onto its strand, where it asks again.
  for (const boost::weak_ptr<waiter_iface>& weak : woken)
    if (const boost::shared_ptr<waiter_iface> waiter = weak.lock()) waiter->on_budget_free();
}

}  // namespace proto
}  // namespace io
