#pragma once

#include <atomic>
#include <boost/noncopyable.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "io/read_window.h"

namespace io {
namespace proto {

// Bytes held in command bodies collected in memory, from their first byte until they are written on to the other
// link or dropped, counted across every link that shares the budget (the whole process, by default). Beyond the
// limit the links whose bodies are partial wait, except one body at a time that holds the turn: the waiting body
// with the fewest bytes left gets it, keeps it while bytes come and until it is written on, and loses it to the next
// one once it has received nothing for the turn time. A peer that stops in a body so holds nobody else back.
class body_budget_t final : public read_window_iface, boost::noncopyable {
 public:
  typedef std::chrono::steady_clock clock_type;

  static constexpr std::uint64_t process_limit = 256 * 1024 * 1024;
  // What a read may take while the budget is spent: a link that then has to wait holds no more than this beyond it.
  static constexpr std::size_t spent_read_window = 16 * 1024;
  static constexpr clock_type::duration default_turn_time = std::chrono::seconds(1);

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
    // Gives the bytes back now; the body's turn, if it held it, ends.
    void release();

   private:
    friend class body_budget_t;

    std::shared_ptr<body_budget_t> budget_;
    // The body's number in its budget, which the turn and the waiting links go by.
    std::uint64_t ticket_ = 0;
    std::uint64_t bytes_ = 0;
  };

  enum class admission {
    room,  // the budget is not spent
    turn,  // spent, and this body holds the turn
    wait,  // spent: the waiter is told once there may be room or the turn is its
  };

  explicit body_budget_t(std::uint64_t limit, clock_type::duration turn_time = default_turn_time)
      : limit_(limit), turn_time_(turn_time) {}

  // The budget every link shares unless its options name another.
  static const std::shared_ptr<body_budget_t>& process_wide();

  // Whether the link of a partial body may go on reading.
  admission admit(const charge_t& body, std::uint64_t bytes_left, const boost::weak_ptr<waiter_iface>& waiter);
  // The holder of the turn received nothing for the turn time: the turn goes to the waiting body with the fewest
  // bytes left and the holder waits in its place. False when nobody waits (the holder keeps it) or it held none.
  bool pass_turn(const charge_t& body, std::uint64_t bytes_left, const boost::weak_ptr<waiter_iface>& waiter);

  // read_window_iface: the room left, and the small window once the budget is spent.
  std::size_t read_window() const override;

  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }
  clock_type::duration turn_time() const { return turn_time_; }

 private:
  friend struct body_budget_test_access;

  struct waiting_t {
    boost::weak_ptr<waiter_iface> waiter;
    std::uint64_t bytes_left;
  };
  typedef std::unordered_map<std::uint64_t, waiting_t> waiting_map;

  bool spent() const { return used() > limit_; }
  void give_back(std::uint64_t ticket, std::uint64_t bytes);
  // Under the mutex: the turn goes to the waiting body with the fewest bytes left, whose waiter is returned to be
  // told outside the lock; none when nobody waits.
  boost::weak_ptr<waiter_iface> hand_turn_on();

  const std::uint64_t limit_;
  const clock_type::duration turn_time_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> next_ticket_{1};
  // The body that holds the turn, 0 for none; written under the mutex, read without it by a link that asks while
  // there is room.
  std::atomic<std::uint64_t> turn_{0};
  // Guards waiting_: the links that wait, one entry per body, each told once and then removed.
  std::mutex mutex_;
  waiting_map waiting_;
};

typedef body_budget_t::charge_t body_charge_t;

}  // namespace proto
}  // namespace io
