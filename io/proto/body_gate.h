#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "io/proto/body_budget.h"
#include "io/strand.h"

namespace io {
namespace proto {

class text_protocol_parser;

// Who may read a body, who is judged, and for which time, for the bodies of one link. A body collected in memory
// waits for the body budget before its first byte is taken, and is then admitted for its whole length: it never waits
// again, and the time it waited is nobody's fault. Every body under way, in memory or going to a body writer (one
// with a stall of its own aside), is judged by its stall alone: it ends its link once it receives no byte for the
// stall time while the link may be read. Time the link is held back (for output, the budget, a full pipe, the other
// link) stands still on that clock. A body may also be held at its first byte until its owner releases it (an
// update request before authorisation): nothing of it is read or charged meanwhile, and the link waits as for the
// budget, for at most the stall time. The time spent waiting for the budget or a release is kept too, for the
// watches that look at the link from outside (the drain behind its peer's end). A capped body that waits looks, while
// it waits, for capped bodies that have held their share too long, and has them taken back. Runs on the link's
// strand, but for the budget's calls.
class body_gate_t final : public body_budget_t::waiter_iface, boost::noncopyable {
 public:
  typedef std::chrono::steady_clock clock_type;

  // The link the gate decides for.
  class host_iface {
   public:
    // Reading waits for the budget (true), or no longer (false).
    virtual void hold_for_budget(bool hold) = 0;
    // Whether reading waits for any reason.
    virtual bool reading_held() const = 0;
    // Whether reading waits for something outside the peer's control (another link); time held so does not age a
    // capped body, while time held for the link's own output does.
    virtual bool held_for_another_link() const = 0;
    // The body broke the framing: the link ends with it.
    virtual void fail_body(const std::string& text) = 0;
    // What the gate's waits end with, and the strand they complete on; any thread, as long as the link lives.
    virtual boost::weak_ptr<void> gate_owner() = 0;
    virtual strand_ptr gate_strand() const = 0;

   protected:
    ~host_iface() = default;
  };

  // Without a budget, bodies in memory are read at once; a zero stall time judges none.
  body_gate_t(host_iface& host, const text_protocol_parser& parser, std::shared_ptr<body_budget_t> budget,
              std::uint32_t stall_ms);
  ~body_gate_t();

  // The parser stands before a body's first byte.
  bool may_read_body();
  // After each parse: the watch follows the body under way, and anything parsed counts as its progress.
  void after_parse();
  // While the command is reported (between the two calls) its charge may be taken; what is not taken goes at its end.
  void reporting(bool begins);
  // From the sink while it hears the command: the charge, which keeps the body's bytes counted until it goes.
  body_charge_t take_charge();
  // The link paused or resumed reading, for whatever reason.
  void on_reading_paused(bool paused);
  // The reasons that hold the link changed: whether another link is among them.
  void on_held_for_another_link(bool held);
  // The body under way is not read until released (false); its command then goes on as any other. A new command
  // starts released. A hold lasts at most the stall time: a body still held then ends its link, with a line that
  // says what it waited for (waits_for, a text that outlives the hold, such as a literal).
  void hold_body(bool hold, const char* waits_for = "");
  bool body_held() const { return held_; }
  // The command under way is gone (a new connection, a failure): its charge, its place in line and its watch go.
  void reset();

  bool waits_for_budget() const;
  // All the time the link has waited for the budget, up to now.
  clock_type::duration budget_wait() const;

  // body_budget_t::waiter_iface: any thread.
  void on_budget_free() override;
  void on_reclaimed(const std::string& command, const std::weak_ptr<const body_budget_t::claim_t>& claim) override;

 private:
  struct body_t;
  // The link's waits for the budget, made with its first.
  struct budget_wait_t;

  void wait_for_budget(bool wait);
  void retry_budget();
  // While a capped body waits: the capped bodies held too long are taken back, and the look repeats.
  void reclaim_old();
  void on_reclaim_look(const boost::system::error_code& error);
  void arm_hold_bound(clock_type::duration after);
  void on_hold_bound(const boost::system::error_code& error);
  void arm_watch(clock_type::duration after);
  void on_watch(const boost::system::error_code& error);
  void drop_body();

  host_iface& host_;
  const text_protocol_parser& parser_;
  const std::shared_ptr<body_budget_t> budget_;
  const std::uint32_t stall_ms_;
  bool reporting_ = false;
  bool held_ = false;
  // What a held body waits for, named by the line that ends a hold past its bound.
  const char* waits_for_ = "";
  // What one body holds while it is under way; an idle link holds none.
  std::unique_ptr<body_t> body_;
  std::unique_ptr<budget_wait_t> budget_wait_;
};

}  // namespace proto
}  // namespace io
