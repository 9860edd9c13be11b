#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "io/detail/loop_timers.h"

namespace io {
namespace detail {

// One timer for many clients that each wait for a moment of their own, in place of a timer and a pending wait per
// client: an idle client holds an entry of 24 bytes here and nothing of its own. The timer is armed for the earliest
// entry only. Client::on_deadline(client) is called once per entry that came due, from a thread of the loop and never
// under the lock, with the schedule's hold on the client, which the client takes over (the hold may be its last, and
// the client decides where it goes); a client may have several entries, and is told once for each.
//
// The entries hold their clients weakly, so a client that went is dropped when its entry comes due; until then the
// entry's weak reference keeps the memory of a client made by make_shared (not the client itself) allocated.
template <typename Client>
class deadline_schedule : public boost::enable_shared_from_this<deadline_schedule<Client>>, boost::noncopyable {
 public:
  typedef std::chrono::steady_clock clock_type;
  typedef clock_type::time_point time_point;

  // Owned by shared pointers only: the timer's wait holds the schedule weakly.
  static boost::shared_ptr<deadline_schedule> create(boost::asio::io_context& loop) {
    return boost::make_shared<deadline_schedule>(loop);
  }
  explicit deadline_schedule(boost::asio::io_context& loop) : timer_(loop) {}

  // Any thread. Nothing once stopped.
  void add(time_point due, const boost::weak_ptr<Client>& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    entries_.push_back(entry{due, client});
    std::push_heap(entries_.begin(), entries_.end(), later());
    if (due < armed_) arm(due);
  }

  // Any thread: the entries go untold and later ones are dropped. The wait ends as cancelled; its handler, and a
  // stale one already queued, find the schedule stopped or gone.
  void stop() {
    std::vector<entry> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    dropped.swap(entries_);
    armed_ = time_point::max();
    timer_.cancel();
  }

  // Entries waiting, for tests.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  struct entry {
    time_point due;
    boost::weak_ptr<Client> client;
  };
  // The heap's front is the earliest entry.
  struct later {
    bool operator()(const entry& a, const entry& b) const { return a.due > b.due; }
  };

  // Under the lock. Setting the expiry cancels the wait before; its handler sees the cancellation and returns.
  void arm(time_point at) {
    armed_ = at;
    timer_.expires_at(at);
    timer_.async_wait([weak = this->weak_from_this()](const boost::system::error_code& error) {
      if (error) return;
      if (const boost::shared_ptr<deadline_schedule> schedule = weak.lock()) schedule->on_expiry();
    });
  }

  // A wait that had already expired when a later arm replaced it still runs: it finds nothing due, or takes what
  // is, and arms again for the front, which leaves exactly one live wait.
  void on_expiry() {
    std::vector<entry> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      const time_point now = clock_type::now();
      while (!entries_.empty() && entries_.front().due <= now) {
        std::pop_heap(entries_.begin(), entries_.end(), later());
        due.push_back(std::move(entries_.back()));
        entries_.pop_back();
      }
      armed_ = time_point::max();
      if (!entries_.empty()) arm(entries_.front().due);
    }
    // In due order, as they came off the heap.
    for (const entry& told : due)
      if (boost::shared_ptr<Client> client = told.client.lock()) Client::on_deadline(std::move(client));
  }

  mutable std::mutex mutex_;
  // Under the lock, like everything below: asio's timer takes one caller at a time.
  steady_timer_t timer_;
  std::vector<entry> entries_;
  // The expiry of the live wait; max when none is armed.
  time_point armed_ = time_point::max();
  bool stopped_ = false;
};

}  // namespace detail
}  // namespace io
