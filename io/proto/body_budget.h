#pragma once

#include <atomic>
#include <boost/noncopyable.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace io {
namespace proto {

// Bytes held in partly received command bodies, counted across every link that shares the budget (the whole
// process, by default). Beyond the limit the links that hold such bodies wait, except one at a time that may finish
// its body: a budget taken up by waiting bodies still drains.
class body_budget_t : boost::noncopyable {
 public:
  static constexpr std::uint64_t process_limit = 256 * 1024 * 1024;

  // A link waiting for room; told on any thread, it moves onto its own strand.
  class waiter_iface {
   public:
    virtual void on_budget_free() = 0;

   protected:
    ~waiter_iface() = default;
  };

  explicit body_budget_t(std::uint64_t limit) : limit_(limit) {}

  // The budget every link shares unless its options name another.
  static const std::shared_ptr<body_budget_t>& process_wide();

  void take(std::uint64_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
  // The holder's partial body ended with these bytes; a holder that was finishing lets another go on.
  void give_back(const void* holder, std::uint64_t bytes);
  // Whether the holder of a partial body may go on reading; when not, waiter is told once there may be room.
  bool admit(const void* holder, const boost::weak_ptr<waiter_iface>& waiter);

  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::mutex mutex_;
  // Under the mutex: the one holder that goes on beyond the limit, and the waiting links, one entry per holder.
  const void* finisher_ = nullptr;
  std::unordered_map<const void*, boost::weak_ptr<waiter_iface>> waiting_;
};

}  // namespace proto
}  // namespace io
