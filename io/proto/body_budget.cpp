#include "io/proto/body_budget.h"

#include <boost/shared_ptr.hpp>
#include <utility>
#include <vector>

namespace io {
namespace proto {

const std::shared_ptr<body_budget_t>& body_budget_t::process_wide() {
  static const std::shared_ptr<body_budget_t> budget = std::make_shared<body_budget_t>(process_limit);
  return budget;
}

void body_budget_t::give_back(const void* holder, std::uint64_t bytes) {
  const std::uint64_t left = used_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  std::vector<boost::weak_ptr<waiter_iface>> woken;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const bool slot_freed = finisher_ == holder;
    if (slot_freed) finisher_ = nullptr;
    waiting_.erase(holder);
    if (waiting_.empty() || (!slot_freed && left > limit_)) return;
    woken.reserve(waiting_.size());
    for (auto& entry : waiting_) woken.push_back(std::move(entry.second));
    waiting_.clear();
  }
  // Outside the lock: each waiter only posts onto its strand, where it asks again.
  for (const boost::weak_ptr<waiter_iface>& weak : woken)
    if (const boost::shared_ptr<waiter_iface> waiter = weak.lock()) waiter->on_budget_free();
}

bool body_budget_t::admit(const void* holder, const boost::weak_ptr<waiter_iface>& waiter) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the lock, so a give_back that drops the total after it finds this waiter registered.
  if (used() <= limit_) return true;
  if (finisher_ == nullptr || finisher_ == holder) {
    finisher_ = holder;
    return true;
  }
  waiting_[holder] = waiter;
  return false;
}

}  // namespace proto
}  // namespace io
