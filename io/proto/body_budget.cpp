#include "io/proto/body_budget.h"

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <utility>
#include <vector>

namespace io {
namespace proto {

// A capped body's age: the time since its first byte, less the time its link was held back. Its link holds it on its
// strand, a waiting body's reclaim reads it from any thread.
struct body_budget_t::claim_t {
  typedef std::chrono::steady_clock clock_type;

  claim_t(const boost::weak_ptr<waiter_iface>& link, std::string command)
      : link(link), command(std::move(command)), started(clock_type::now()) {}

  void hold(bool held) {
    const std::lock_guard<std::mutex> lock(mutex);
    const clock_type::time_point now = clock_type::now();
    if (held && held_since == clock_type::time_point()) {
      held_since = now;
    } else if (!held && held_since != clock_type::time_point()) {
      held_for += now - held_since;
      held_since = clock_type::time_point();
    }
  }

  // Null while its link is held back: it does not age meanwhile.
  std::optional<clock_type::duration> age(clock_type::time_point now) const {
    const std::lock_guard<std::mutex> lock(mutex);
    if (held_since != clock_type::time_point()) return std::nullopt;
    return now - started - held_for;
  }

  const boost::weak_ptr<waiter_iface> link;
  const std::string command;
  const clock_type::time_point started;
  // Guards the two below, nothing else.
  mutable std::mutex mutex;
  clock_type::duration held_for{};
  clock_type::time_point held_since;
};

body_budget_t::charge_t::charge_t(charge_t&& other) noexcept
    : budget_(std::move(other.budget_)),
      ticket_(other.ticket_),
      bytes_(other.bytes_),
      capped_(other.capped_),
      claim_(std::move(other.claim_)) {
  other.ticket_ = 0;
  other.bytes_ = 0;
}

body_budget_t::charge_t& body_budget_t::charge_t::operator=(charge_t&& other) noexcept {
  if (this == &other) return *this;
  release();
  budget_ = std::move(other.budget_);
  ticket_ = other.ticket_;
  bytes_ = other.bytes_;
  capped_ = other.capped_;
  claim_ = std::move(other.claim_);
  other.ticket_ = 0;
  other.bytes_ = 0;
  return *this;
}

void body_budget_t::charge_t::release() {
  if (!budget_) return;
  const std::shared_ptr<body_budget_t> budget = std::move(budget_);
  const std::uint64_t bytes = bytes_;
  bytes_ = 0;
  budget->give_back(ticket_, bytes, capped_);
  ticket_ = 0;
  claim_.reset();
}

void body_budget_t::charge_t::hold(bool held) {
  if (claim_) claim_->hold(held);
}

const std::shared_ptr<body_budget_t>& body_budget_t::process_wide() {
  static const std::shared_ptr<body_budget_t> budget = std::make_shared<body_budget_t>(process_limit);
  return budget;
}

std::size_t body_budget_t::read_window() const {
  const std::uint64_t taken = used();
  if (waiting_.load(std::memory_order_relaxed) != 0 || taken >= limit_) return spent_read_window;
  return static_cast<std::size_t>(std::max<std::uint64_t>(limit_ - taken, spent_read_window));
}

std::size_t body_budget_t::waiting() const {
  return waiting_.load(std::memory_order_relaxed);
}

bool body_budget_t::fits(std::uint64_t length) const {
  const std::uint64_t taken = used();
  return taken == 0 || (taken <= limit_ && length <= limit_ - taken);
}

bool body_budget_t::fits(const waiting_t& body) const {
  if (!fits(body.length)) return false;
  return !body.capped || !share_lacks_room(body.length);
}

bool body_budget_t::share_lacks_room(std::uint64_t length) const {
  return capped_used_ != 0 && length > capped_limit() - std::min(capped_used_, capped_limit());
}

bool body_budget_t::waits_behind(bool capped) const {
  if (capped) return !line_.empty();
  // Others pass a capped body that waits for its share only.
  return std::any_of(line_.begin(), line_.end(),
                     [this](const auto& entry) { return !entry.second.capped || !fits(entry.second.length); });
}

void body_budget_t::take(std::uint64_t length, bool capped) {
  used_.fetch_add(length, std::memory_order_relaxed);
  if (capped) capped_used_ += length;
}

bool body_budget_t::admit(charge_t& body, std::uint64_t length, const boost::weak_ptr<waiter_iface>& waiter,
                          bool capped, const std::string& command) {
  if (body.bytes_ != 0) return true;
  if (!body.budget_) {
    body.budget_ = shared_from_this();
    body.ticket_ = next_ticket_.fetch_add(1, std::memory_order_relaxed);
    body.capped_ = capped;
  }
  // Made outside the lock; its age starts with the body's first byte, which follows the admission at once.
  std::shared_ptr<claim_t> claim;
  if (body.capped_) claim = std::make_shared<claim_t>(waiter, command);
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto granted = granted_.find(body.ticket_);
  if (granted != granted_.end()) {
    body.bytes_ = granted->second;
    granted_.erase(granted);
    if (claim) claims_.emplace(body.ticket_, body.claim_ = std::move(claim));
    return true;
  }
  const waiting_t asking{length, waiter, body.capped_};
  // Nobody passes a body that waits, even one that would fit where the first does not.
  if (!waits_behind(body.capped_) && fits(asking)) {
    take(length, body.capped_);
    body.bytes_ = length;
    if (claim) claims_.emplace(body.ticket_, body.claim_ = std::move(claim));
    return true;
  }
  line_[body.ticket_] = asking;
  waiting_.store(line_.size(), std::memory_order_relaxed);
  return false;
}

void body_budget_t::give_back(std::uint64_t ticket, std::uint64_t bytes, bool capped) {
  std::vector<boost::weak_ptr<waiter_iface>> admitted;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    line_.erase(ticket);
    claims_.erase(ticket);
    const auto granted = granted_.find(ticket);
    if (granted != granted_.end()) {
      bytes += granted->second;
      granted_.erase(granted);
    }
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    if (capped) capped_used_ -= bytes;
    // From the front, as long as the first in line fits: each is charged now, so a later give-back cannot admit past
    // it, and its link finds the grant when it asks again. Capped bodies that wait for their share only are passed by
    // the others, never by each other.
    bool share_full = false;
    for (auto entry = line_.begin(); entry != line_.end();) {
      waiting_t& body = entry->second;
      if (body.capped && share_full) {
        ++entry;
        continue;
      }
      if (fits(body)) {
        take(body.length, body.capped);
        granted_.emplace(entry->first, body.length);
        admitted.push_back(std::move(body.waiter));
        entry = line_.erase(entry);
        continue;
      }
      if (!body.capped || !fits(body.length)) break;
      share_full = true;
      ++entry;
    }
    waiting_.store(line_.size(), std::memory_order_relaxed);
  }
  // Outside the lock: each waiter only posts onto its strand, where it asks again.
  for (const boost::weak_ptr<waiter_iface>& weak : admitted)
    if (const boost::shared_ptr<waiter_iface> waiter = weak.lock()) waiter->on_budget_free();
}

std::optional<std::chrono::steady_clock::duration> body_budget_t::reclaim_old(const charge_t& waiting) {
  typedef std::chrono::steady_clock clock_type;
  // Only weak handles leave the lock: a link whose charge goes while the others are told must find its claim gone,
  // or it would end holding nothing.
  struct told_t {
    boost::weak_ptr<waiter_iface> link;
    std::string command;
    std::weak_ptr<const claim_t> claim;
  };
  std::vector<told_t> reclaimed;
  std::optional<clock_type::duration> next;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (claims_.empty()) return std::nullopt;
    const auto in_line = line_.find(waiting.ticket_);
    if (in_line == line_.end() || !in_line->second.capped || !share_lacks_room(in_line->second.length)) {
      // Behind another body, or waiting for the rest of the limit: looked at again soon, since that may change
      // without this body being told.
      return std::max<clock_type::duration>(reclaim_age_ / 10, std::chrono::milliseconds(10));
    }
    const clock_type::time_point now = clock_type::now();
    for (auto entry = claims_.begin(); entry != claims_.end();) {
      const std::optional<clock_type::duration> age = entry->second->age(now);
      // A held link's body keeps its age until the link reads again: looked at again within the reclaim age.
      const clock_type::duration left = age ? clock_type::duration(reclaim_age_) - *age : reclaim_age_;
      if (left <= clock_type::duration::zero()) {
        // Told once: its charge, which keeps the claim alive, goes with its link.
        const claim_t& claim = *entry->second;
        reclaimed.push_back(told_t{claim.link, claim.command, entry->second});
        entry = claims_.erase(entry);
        continue;
      }
      if (!next || left < *next) next = left;
      ++entry;
    }
  }
  // Outside the lock: each link only posts onto its strand, where it ends.
  for (const told_t& told : reclaimed)
    if (const boost::shared_ptr<waiter_iface> link = told.link.lock()) link->on_reclaimed(told.command, told.claim);
  return next;
}

}  // namespace proto
}  // namespace io
