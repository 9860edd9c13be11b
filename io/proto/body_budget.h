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
#include <optional>
#include <string>
#include <unordered_map>

#include "io/read_window.h"

namespace io {
namespace proto {

// Bytes held in bodies the proxy reads itself (relayed bodies stream and hold none of it), counted across every link
// that shares the budget (the whole process, by default), from the body's first byte until it is written on or
// dropped. A body is admitted at its first byte for its whole announced length, so an admitted body reads to its end
// without waiting again and partial bodies never wait on each other. One that does not fit waits before it reads, in
// line by arrival; the line is served from its front as charges go, and nobody passes a body that waits. A body longer
// than the whole limit is admitted once nothing else is held. Bodies their handler caps (those agents send for the
// proxy itself) share a quarter of the limit between them: however many peers send them, they leave the rest to the
// other bodies, which pass a capped body that waits for its share only. Admitting a capped body for its whole length
// keeps partial bodies from waiting on each other (a share full of half-read bodies would never drain); what keeps a
// handful of agents from holding the share is its age limit: while a capped body waits for the share itself, every
// capped body older than reclaim_age (from its first byte, time its link was held back for another link not counted;
// read to its end or not) is taken back, and its link ends, so a newcomer waits only for bodies younger than that.
class body_budget_t final : public read_window_iface,
                            public std::enable_shared_from_this<body_budget_t>,
                            boost::noncopyable {
 public:
  static constexpr std::uint64_t process_limit = 256 * 1024 * 1024;
  // What a read may take while bodies wait or the budget is spent: a link that then has to wait holds no more than
  // this beyond it.
  static constexpr std::size_t spent_read_window = 16 * 1024;
  // The part of the limit capped bodies hold together, at most.
  static constexpr std::uint64_t capped_share_divisor = 4;

  // How long a capped body may hold its share while another waits for it.
  static constexpr std::chrono::milliseconds default_reclaim_age{5000};

  // One body's claim on a budget: its place in line, then its bytes, given back when the charge goes. Move-only: it
  // travels with the body, from the link to the request that carries the body out, so the bytes count until they
  // are written.
  struct claim_t;

  // A link whose body waits in line; told on any thread once the body is admitted, it moves onto its own strand and
  // asks again. A capped body's link is told on any thread too when the body is taken back for its age: the link
  // ends, naming the command, unless the charge went meanwhile (the claim has expired by the time it looks).
  class waiter_iface {
   public:
    virtual void on_budget_free() = 0;
    virtual void on_reclaimed(const std::string& command, const std::weak_ptr<const claim_t>& claim) = 0;

   protected:
    ~waiter_iface() = default;
  };

  class charge_t {
   public:
    charge_t() = default;
    charge_t(charge_t&& other) noexcept;
    charge_t& operator=(charge_t&& other) noexcept;
    charge_t(const charge_t&) = delete;
    charge_t& operator=(const charge_t&) = delete;
    ~charge_t() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    // Holds no bytes: never asked, or still in line.
    bool empty() const { return bytes_ == 0; }
    // Gives the bytes, or the place in line, back now.
    void release();
    // A capped body's link is held back for something outside its peer's control (true), or no longer: the time
    // held does not age the body. On its strand.
    void hold(bool held);

   private:
    friend class body_budget_t;

    std::shared_ptr<body_budget_t> budget_;
    // The body's place in its budget's line, taken when it first asks.
    std::uint64_t ticket_ = 0;
    std::uint64_t bytes_ = 0;
    // Held in the capped bodies' share.
    bool capped_ = false;
    // A capped body's age and whom it ends, shared with the budget once admitted.
    std::shared_ptr<claim_t> claim_;
  };

  explicit body_budget_t(std::uint64_t limit, std::chrono::milliseconds reclaim_age = default_reclaim_age)
      : limit_(limit), reclaim_age_(reclaim_age) {}

  // The budget every link shares unless its options name another.
  static const std::shared_ptr<body_budget_t>& process_wide();

  // Asks room for a body of length bytes (not 0), capped by its handler or not. True: the charge holds them. False:
  // the body waits in line, and the waiter is told once it is admitted; asking again then returns true.
  // command names a capped body for the line that ends its link when it is taken back.
  bool admit(charge_t& body, std::uint64_t length, const boost::weak_ptr<waiter_iface>& waiter, bool capped = false,
             const std::string& command = std::string());

  // From a capped body that waits, on any thread: while it waits for the capped bodies' share itself (the share has
  // no room for it, whatever else it waits behind), takes back every capped body that has reached the reclaim age,
  // and tells their links; ending them frees nothing a body waiting for something else needs. Returns when to look
  // again: when the next one may reach the age, or soon while the body waits for something else; none when no
  // capped body is held.
  std::optional<std::chrono::steady_clock::duration> reclaim_old(const charge_t& waiting);

  // read_window_iface: the room left, and the small window while bodies wait or the budget is spent.
  std::size_t read_window() const override;

  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t capped_limit() const { return limit_ / capped_share_divisor; }
  std::chrono::milliseconds reclaim_age() const { return reclaim_age_; }
  // Bodies waiting in line.
  std::size_t waiting() const;

 private:
  struct waiting_t {
    std::uint64_t length;
    boost::weak_ptr<waiter_iface> waiter;
    bool capped;
  };

  // Under the mutex.
  bool fits(std::uint64_t length) const;
  bool fits(const waiting_t& body) const;
  // A body of this kind that fits now would pass one in line that it must not.
  bool waits_behind(bool capped) const;
  // A capped body of this length finds no room in the share.
  bool share_lacks_room(std::uint64_t length) const;
  void take(std::uint64_t length, bool capped);
  void give_back(std::uint64_t ticket, std::uint64_t bytes, bool capped);

  const std::uint64_t limit_;
  const std::chrono::milliseconds reclaim_age_;
  // Bytes of admitted bodies; written under the mutex, read without it for the read window.
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::uint64_t> next_ticket_{1};
  // Bytes of admitted capped bodies, under the mutex.
  std::uint64_t capped_used_ = 0;
  // Guards what follows. The line holds one entry per waiting body, by ticket, so in arrival order: at most one per
  // link, since a link reads no further while its body waits. A body admitted from the line is charged at once and
  // its grant kept until its link asks again (or its charge goes): one entry per link there too.
  mutable std::mutex mutex_;
  std::map<std::uint64_t, waiting_t> line_;
  std::unordered_map<std::uint64_t, std::uint64_t> granted_;
  // The admitted capped bodies by ticket, oldest first, until their charge goes or they are taken back.
  std::map<std::uint64_t, std::shared_ptr<claim_t>> claims_;
};

typedef body_budget_t::charge_t body_charge_t;

}  // namespace proto
}  // namespace io
