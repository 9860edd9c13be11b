#include "io/proto/body_gate.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <string>
#include <utility>

#include "io/detail/loop_timers.h"
#include "io/progress_clock.h"
#include "io/proto/text_protocol_parser.h"
#include "kern/log_escape.h"
#include "kern/text.h"

namespace io {
namespace proto {

namespace {

std::string duration_text(std::uint32_t ms) {
  return ms % 1000 == 0 ? string_printf("%u s", ms / 1000) : string_printf("%u ms", ms);
}

// The gate's waits end on the link's strand, and only while the link lives: the gate goes with it.
void arm_on_strand(steady_timer_t& timer, std::chrono::steady_clock::duration after, const strand_ptr& strand,
                   boost::weak_ptr<void> owner, body_gate_t* gate,
                   void (body_gate_t::*on_fire)(const boost::system::error_code&)) {
  timer.expires_after(after);
  timer.async_wait(boost::asio::bind_executor(
      *strand, [owner = std::move(owner), gate, on_fire](const boost::system::error_code& error) {
        if (const boost::shared_ptr<void> alive = owner.lock()) (gate->*on_fire)(error);
      }));
}

}  // namespace

struct body_gate_t::body_t {
  body_t(boost::asio::io_context& loop, std::uint32_t stall_ms)
      : timer(loop), stall(std::chrono::milliseconds(stall_ms)) {}

  body_charge_t charge;
  steady_timer_t timer;
  progress_clock stall;
  // A writer that keeps its own stall: this one is not judged.
  bool judged = true;
};

struct body_gate_t::budget_wait_t {
  explicit budget_wait_t(boost::asio::io_context& loop) : look(loop) {}

  clock_type::duration waited{};
  clock_type::time_point since;
  // When the body held now was held.
  clock_type::time_point held_since;
  // Armed while a capped body waits (the look for old claims), or while a body is held (the hold's bound): a held
  // body never waits for the budget.
  steady_timer_t look;
};

body_gate_t::body_gate_t(host_iface& host, const text_protocol_parser& parser, std::shared_ptr<body_budget_t> budget,
                         std::uint32_t stall_ms)
    : host_(host), parser_(parser), budget_(std::move(budget)), stall_ms_(stall_ms) {}

body_gate_t::~body_gate_t() = default;

bool body_gate_t::may_read_body() {
  after_parse();
  if (held_) {
    // Held at its first byte: no place in line and no charge, only the link's wait.
    wait_for_budget(true);
    return false;
  }
  if (!budget_ || parser_.body_writer() || !body_) return true;
  const boost::shared_ptr<void> owner = host_.gate_owner().lock();
  if (!owner) return true;
  const bool capped = parser_.body_capped();
  const bool admitted =
      budget_->admit(body_->charge, parser_.body_length(), boost::shared_ptr<waiter_iface>(owner, this), capped,
                     capped ? parser_.command_name() : std::string());
  wait_for_budget(!admitted);
  if (admitted) {
    // From its first byte on, the body ages but while another link holds its link back.
    if (host_.held_for_another_link()) body_->charge.hold(true);
  } else if (capped) {
    reclaim_old();
  }
  return admitted;
}

void body_gate_t::after_parse() {
  if (!parser_.body_under_way()) {
    // A command being reported keeps its charge until the sink has had its chance to take it.
    if (!reporting_) drop_body();
    return;
  }
  if (body_) {
    // Only the clock: the look in flight sees it.
    body_->stall.progressed();
    return;
  }
  body_ = std::make_unique<body_t>(host_.gate_strand()->get_inner_executor().context(), stall_ms_);
  const body_writer_iface* const writer = parser_.body_writer();
  body_->judged = stall_ms_ != 0 && !(writer && writer->has_own_stall());
  if (!body_->judged) return;
  if (host_.reading_held()) body_->stall.hold();
  arm_watch(body_->stall.step());
}

void body_gate_t::reporting(bool begins) {
  reporting_ = begins;
  if (!begins) drop_body();
}

body_charge_t body_gate_t::take_charge() {
  // Only the command being reported hands its charge on, never a later one that has begun to arrive.
  if (!reporting_ || !body_) return body_charge_t();
  // Whole now: it ages wherever it is kept, whatever its link does.
  body_->charge.hold(false);
  return std::move(body_->charge);
}

void body_gate_t::reset() {
  held_ = false;
  drop_body();
}

// Held at once, from the header on: the rest of the chunk and anything read later wait below. Released, the resume
// brings the parse back to the body's first byte, where it asks the budget as any body does. The release ends the
// wait, and with it the hold's bound.
void body_gate_t::hold_body(bool hold, const char* waits_for) {
  if (held_ == hold) return;
  held_ = hold;
  wait_for_budget(hold);
  if (!hold || stall_ms_ == 0) return;
  waits_for_ = waits_for;
  budget_wait_->held_since = clock_type::now();
  arm_hold_bound(std::chrono::milliseconds(stall_ms_));
}

void body_gate_t::arm_hold_bound(clock_type::duration after) {
  arm_on_strand(budget_wait_->look, after, host_.gate_strand(), host_.gate_owner(), this, &body_gate_t::on_hold_bound);
}

// Whatever its owner waits for, a body held this long would hold its link and everything behind it for ever.
void body_gate_t::on_hold_bound(const boost::system::error_code& error) {
  // Released, which cancelled the wait, or just before the cancel; a look of an earlier hold finds this one younger.
  if (error == boost::asio::error::operation_aborted || !held_) return;
  const clock_type::duration bound = std::chrono::milliseconds(stall_ms_);
  const clock_type::duration held = clock_type::now() - budget_wait_->held_since;
  if (held < bound) return arm_hold_bound(bound - held);
  host_.fail_body("command " + log_escaped(parser_.command_name()) + " held for " + duration_text(stall_ms_) +
                  (*waits_for_ != '\0' ? " " : "") + waits_for_);
}

void body_gate_t::drop_body() {
  // The timer's wait ends as aborted with it; the charge, or its place in line, goes back. A held body stays held
  // until its owner releases it.
  body_.reset();
  if (!held_) wait_for_budget(false);
}

bool body_gate_t::waits_for_budget() const {
  return budget_wait_ && budget_wait_->since != clock_type::time_point();
}

void body_gate_t::wait_for_budget(bool wait) {
  if (wait == waits_for_budget()) return;
  const clock_type::time_point now = clock_type::now();
  if (!budget_wait_)
    budget_wait_ = std::make_unique<budget_wait_t>(host_.gate_strand()->get_inner_executor().context());
  if (wait) {
    budget_wait_->since = now;
  } else {
    budget_wait_->waited += now - budget_wait_->since;
    budget_wait_->since = clock_type::time_point();
    budget_wait_->look.cancel();
  }
  host_.hold_for_budget(wait);
}

body_gate_t::clock_type::duration body_gate_t::budget_wait() const {
  if (!budget_wait_) return clock_type::duration();
  if (!waits_for_budget()) return budget_wait_->waited;
  return budget_wait_->waited + (clock_type::now() - budget_wait_->since);
}

// Always posted: the budget tells from wherever a charge goes, a write completion of this strand included.
void body_gate_t::on_budget_free() {
  boost::asio::post(*host_.gate_strand(), [owner = host_.gate_owner(), this] {
    if (const boost::shared_ptr<void> alive = owner.lock()) retry_budget();
  });
}

// Always posted, as on_budget_free: the link ends on its strand, with one line naming it and the command, unless
// its charge went meanwhile and ending it would free nothing.
void body_gate_t::on_reclaimed(const std::string& command, const std::weak_ptr<const body_budget_t::claim_t>& claim) {
  boost::asio::post(*host_.gate_strand(), [owner = host_.gate_owner(), this, command, claim] {
    const boost::shared_ptr<void> alive = owner.lock();
    if (!alive || claim.expired()) return;
    const std::chrono::milliseconds age = budget_->reclaim_age();
    host_.fail_body("command " + log_escaped(command) + " body held the agents' body budget for " +
                    duration_text(static_cast<std::uint32_t>(age.count())) + " while another body waited for it");
  });
}

void body_gate_t::reclaim_old() {
  const std::optional<clock_type::duration> next = budget_->reclaim_old(body_->charge);
  // With no capped body held, this one waits for the rest of the budget: looked at again as often all the same, since
  // capped bodies may be admitted meanwhile.
  const clock_type::duration after = next ? std::max(*next, clock_type::duration(std::chrono::milliseconds(10)))
                                          : clock_type::duration(budget_->reclaim_age());
  arm_on_strand(budget_wait_->look, after, host_.gate_strand(), host_.gate_owner(), this,
                &body_gate_t::on_reclaim_look);
}

void body_gate_t::on_reclaim_look(const boost::system::error_code& error) {
  // The wait ended (admitted, or the body went) and cancelled the look, or it ended just before the cancel; a look
  // that comes as a body is held finds it waiting for no budget.
  if (error == boost::asio::error::operation_aborted || !waits_for_budget() || !body_ || held_) return;
  reclaim_old();
}

void body_gate_t::retry_budget() {
  if (!waits_for_budget() || !body_ || held_) return;
  // Admitted now: the charge takes its grant at the next parse, which the resume brings with the bytes kept below.
  wait_for_budget(false);
}

void body_gate_t::on_held_for_another_link(bool held) {
  if (body_) body_->charge.hold(held);
}

void body_gate_t::on_reading_paused(bool paused) {
  if (!body_) return;
  // False again once the link reads: a pause for its own output ages the body as reading does.
  body_->charge.hold(host_.held_for_another_link());
  // The clock's looks go on while it is held: nothing to arm.
  if (!body_->judged) return;
  if (paused)
    body_->stall.hold();
  else
    body_->stall.release();
}

void body_gate_t::arm_watch(clock_type::duration after) {
  arm_on_strand(body_->timer, after, host_.gate_strand(), host_.gate_owner(), this, &body_gate_t::on_watch);
}

void body_gate_t::on_watch(const boost::system::error_code& error) {
  // The body's end, or the link's, cancelled the wait; one that ended just before that finds no body to look at.
  if (error == boost::asio::error::operation_aborted || !body_) return;
  if (const std::optional<clock_type::duration> next = body_->stall.look(false)) return arm_watch(*next);
  const std::string text =
      "command " + log_escaped(parser_.command_name()) + " body received no byte for " + duration_text(stall_ms_);
  drop_body();
  host_.fail_body(text);
}

}  // namespace proto
}  // namespace io
