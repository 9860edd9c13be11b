#pragma once

#include <atomic>
#include <boost/noncopyable.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "io/read_window.h"

namespace io {
namespace proto {

// Bytes held in command bodies collected in memory, from their first byte until they are written on to the other
// link or dropped, counted across every link that shares the budget (the whole process, by default). Beyond the
// limit the links whose bodies are partial wait in line, except one body at a time that holds the turn and may go on
// past the limit. The line goes by arrival, never by what a sender declares: bodies that never held the turn come
// first, in the order they began to wait; a holder that lost the turn goes behind every body waiting then. The
// holder keeps the turn while it receives at least the useful pace, and gives it up with its body's last byte (its
// bytes stay charged until written). Past the limit by more than one largest body, nobody reads: that bounds the
// memory of bodies parked in front of slow readers.
class body_budget_t final : public read_window_iface, boost::noncopyable {
 public:
  typedef std::chrono::steady_clock clock_type;

  static constexpr std::uint64_t process_limit = 256 * 1024 * 1024;
  // What a read may take while the budget is spent: a link that then has to wait holds no more than this beyond it.
  static constexpr std::size_t spent_read_window = 16 * 1024;
  // How far the turn may take the bytes held past the limit: the largest body collected in memory.
  static constexpr std::uint64_t default_overdraft = 64 * 1024 * 1024;
  // A holder is looked at once per turn time; it keeps the turn while it received the useful pace over it.
  static constexpr clock_type::duration default_turn_time = std::chrono::milliseconds(250);
  static constexpr std::uint64_t default_useful_pace = 64 * 1024;  // bytes per second

  // A link waiting for room or for the turn; told on any thread, it moves onto its own strand and asks again.
  class waiter_iface {
   public:
    virtual void on_budget_free() = 0;

   protected:
    ~waiter_iface() = default;
  };

  // The bytes of one body counted against a budget, given back when the charge goes. Move-only: it travels with the
  // body, from the parser to the request that carries the body out, so the bytes count until they are written.
  class charge_t {
   public:
    charge_t() = default;
    charge_t(charge_t&& other) noexcept;
    charge_t& operator=(charge_t&& other) noexcept;
    charge_t(const charge_t&) = delete;
    charge_t& operator=(const charge_t&) = delete;
    ~charge_t() { release(); }

    // The first bytes open the charge of a new body.
    void add(const std::shared_ptr<body_budget_t>& budget, std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }
    bool empty() const { return bytes_ == 0; }
    // The body's last byte is in: its turn, if it held it, goes on, and its place in line goes. The bytes stay.
    void received_whole();
    // Gives the bytes back now; the body's turn, if it held it, ends.
    void release();

   private:
    friend class body_budget_t;

    std::shared_ptr<body_budget_t> budget_;
    // The body's number in its budget, which the turn and the line go by.
    std::uint64_t ticket_ = 0;
    std::uint64_t bytes_ = 0;
  };

  enum class admission {
    room,  // the budget is not spent
    turn,  // spent, and this body holds the turn
    wait,  // spent: the waiter is told once there may be room or the turn is its
  };

  explicit body_budget_t(std::uint64_t limit, clock_type::duration turn_time = default_turn_time,
                         std::uint64_t useful_pace = default_useful_pace, std::uint64_t overdraft = default_overdraft);

  // The budget every link shares unless its options name another.
  static const std::shared_ptr<body_budget_t>& process_wide();

  // Whether the link of a partial body may go on reading.
  admission admit(const charge_t& body, const boost::weak_ptr<waiter_iface>& waiter);
  // The holder of the turn did not receive the useful pace over a turn time: the turn goes to the first body in line
  // and the holder goes to the back of it. With only_to_fresh it goes only to a body that never held it (a holder
  // with next to nothing to read passes at once, and such passes end once every body has held the turn, so the turn
  // never goes round without a wait). False when it keeps the turn: nobody waits, none that could read, or it held
  // none.
  bool pass_turn(const charge_t& body, const boost::weak_ptr<waiter_iface>& waiter, bool only_to_fresh = false);
  // Bodies other than this one wait in line.
  bool others_wait(const charge_t& body);

  // read_window_iface: the room left, and the small window once the budget is spent.
  std::size_t read_window() const override;

  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }
  clock_type::duration turn_time() const { return turn_time_; }
  // What a holder must receive in each turn time to keep it.
  std::uint64_t useful_bytes_per_turn() const { return useful_bytes_per_turn_; }

 private:
  friend struct body_budget_test_access;

  struct waiting_t {
    std::uint64_t ticket;
    boost::weak_ptr<waiter_iface> waiter;
  };
  // Places from this one on belong to holders that lost the turn: they come after every body that never held it.
  static constexpr std::uint64_t lost_places = std::uint64_t(1) << 62;

  bool spent() const { return used() > limit_; }
  bool over_ceiling() const { return used() >= limit_ + overdraft_; }
  void give_back(std::uint64_t ticket, std::uint64_t bytes);
  void end_turn(std::uint64_t ticket);
  // Under the mutex.
  void join_line(std::uint64_t ticket, const boost::weak_ptr<waiter_iface>& waiter);
  void leave_line(std::uint64_t ticket);
  // The turn goes to the first body in line, whose waiter is returned to be told outside the lock; none when nobody
  // waits.
  boost::weak_ptr<waiter_iface> hand_turn_on();
  // The holder asks while the bytes held are past the ceiling: it keeps the turn and is told once they drop.
  admission hold_at_ceiling(const boost::weak_ptr<waiter_iface>& waiter);

  const std::uint64_t limit_;
  const clock_type::duration turn_time_;
  const std::uint64_t useful_bytes_per_turn_;
  const std::uint64_t overdraft_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> next_ticket_{1};
  // The body that holds the turn, 0 for none; written under the mutex, read without it by a link that asks while
  // there is room.
  std::atomic<std::uint64_t> turn_{0};
  // Guards what follows. The line holds one entry per waiting body, each told once and then taken out; a body keeps
  // its place (place_of_) while it lives, so one that was told of room too late rejoins where it stood. A body that
  // waits once holds an entry until its last byte or its charge goes: one per partial body at most.
  std::mutex mutex_;
  std::map<std::uint64_t, waiting_t> line_;
  std::unordered_map<std::uint64_t, std::uint64_t> place_of_;
  std::uint64_t next_place_ = 0;
  // The holder, when it waits for the bytes held to drop below the ceiling.
  boost::weak_ptr<waiter_iface> holder_waiter_;
};

typedef body_budget_t::charge_t body_charge_t;

}  // namespace proto
}  // namespace io
