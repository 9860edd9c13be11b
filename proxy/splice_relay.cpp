/*
 * Carries out splice_relay_t's takeover of each direction. offer pauses the source's layered
 * reading and waits for the destination's output to go idle. on_output_idle rechecks the
 * conditions and starts a splice_pump, and hand_back returns a direction to its layers. A
 * direction goes from layered through taking_over to spliced, and back to layered on refusal or
 * failure. refused_ and closed_ are shared, so after either one no direction starts a takeover
 * again. Pump counts fold into moved_before on release, so moved keeps counting across pumps.
 */
#include "proxy/splice_relay.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "io/detail/weak_binder.h"
#include "io/proto/transformation_layer.h"
#include "kern/logger.h"
#include "kern/trace_frame.h"

using io::detail::make_weak_binder;

splice_relay_t::splice_relay_t(const link_ptr& agent, const link_ptr& server, io::splice_call call,
                               boost::function<bool()> nothing_held,
                               const boost::shared_ptr<io::splice_pipe_pool>& pipes)
    : agent_(agent), server_(server), call_(call), pipes_(pipes), nothing_held_(std::move(nothing_held)) {}

void splice_relay_t::offer(bool from_agent) {
  TRACE_FRAME();
  IO_ON_STRAND(*agent_->strand());
  direction_t& way = direction(from_agent);
  // Only a direction at rest in its layers starts a takeover; an offer while it is taking over or
  // spliced is ignored.
  if (closed_ || refused_ || way.now != mode::layered || !may_splice()) return;
  // What the source sends from here waits in its socket: the destination's queue only drains.
  way.now = mode::taking_over;
  // The same spliced tag is lifted by resume_reading in hand_back, whether the takeover succeeds
  // later or not.
  source(from_agent)->pause_reading(io::transformation_layer::spliced);
  destination(from_agent)
      ->when_output_idle(boost::bind(make_weak_binder(&splice_relay_t::on_output_idle, weak_from_this()), from_agent));
}

bool splice_relay_t::may_splice() const {
  // An empty nothing_held_ counts as nothing held.
  return agent_->plain_raw() && server_->plain_raw() && (!nothing_held_ || nothing_held_());
}

void splice_relay_t::on_output_idle(bool from_agent) {
  TRACE_FRAME();
  IO_ON_STRAND(*agent_->strand());
  direction_t& way = direction(from_agent);
  if (closed_ || way.now != mode::taking_over) return;
  // Conditions may have changed during the wait; the source is then read again with nothing left
  // over.
  if (refused_ || !may_splice()) return hand_back(from_agent, io::request_queue());
  const link_ptr& from = source(from_agent);
  const link_ptr& to = destination(from_agent);
  // Written to the destination meanwhile (the last of the source's bytes that the layers took, or the proxy's own).
  if (!to->output_idle()) {
    // Waits again rather than splice while bytes are still queued, which would reorder them.
    to->when_output_idle(boost::bind(make_weak_binder(&splice_relay_t::on_output_idle, weak_from_this()), from_agent));
    return;
  }
  const boost::shared_ptr<io::native_link> source_link = from->native_connection();
  const boost::shared_ptr<io::native_link> destination_link = to->native_connection();
  // A source that has ended, or a destination that writes no more, has nothing left to splice.
  if (!source_link || !destination_link || source_link->input_ended() || destination_link->output_shut())
    return hand_back(from_agent, io::request_queue());
  try {
    // The pump reaches the relay only through a weak pointer, so a pump that outlives the relay
    // calls nothing.
    way.pump = boost::make_shared<io::splice_pump>(
        from->strand(), source_link, destination_link, call_,
        [weak = weak_from_this(), from_agent](io::request_queue&& leftover) {
          if (const boost::shared_ptr<splice_relay_t> relay = weak.lock()) relay->on_refused(from_agent, leftover);
        },
        pipes_, to->output_stall_time());
  } catch (const boost::system::system_error& error) {
    LOG_DEBUG3("[Proxy/Splice] %s: No pipe to splice with (%s); the links relay through their layers",
               from->name().c_str(), error.what());
    // With no pipe, both directions stay layered from now on.
    refused_ = true;
    return hand_back(from_agent, io::request_queue());
  }
  way.now = mode::spliced;
  way.pump->start();
  LOG_TRACE3("[Proxy/Splice] %s: Relayed to %s by splice from here on", from->name().c_str(), to->name().c_str());
}

void splice_relay_t::on_refused(bool from_agent, io::request_queue& leftover) {
  TRACE_FRAME();
  IO_ON_STRAND(*agent_->strand());
  LOG_DEBUG3("[Proxy/Splice] %s: Splice to %s refused; the links relay through their layers from here on",
             source(from_agent)->name().c_str(), destination(from_agent)->name().c_str());
  refused_ = true;
  hand_back(from_agent, std::move(leftover));
  direction_t& other = direction(!from_agent);
  // If the other direction is still taking over, it has no pump and gets an empty queue. If it is
  // spliced, whatever its pump held at stop is written before its source resumes.
  if (other.now != mode::layered) hand_back(!from_agent, other.pump ? other.pump->stop() : io::request_queue());
}

void splice_relay_t::hand_back(bool from_agent, io::request_queue&& leftover) {
  IO_ON_STRAND(*agent_->strand());
  direction_t& way = direction(from_agent);
  // Releasing first counts the pump's bytes and stops it before leftover goes out, so no byte
  // follows the layered data out of order.
  release(way);
  way.now = mode::layered;
  if (!leftover.empty()) destination(from_agent)->send_raw(std::move(leftover));
  source(from_agent)->resume_reading(io::transformation_layer::spliced);
}

void splice_relay_t::release(direction_t& way) {
  if (!way.pump) return;
  way.pump->stop();
  // Keeps the total across pumps; moved adds only a live pump's count.
  way.moved_before += way.pump->moved();
  way.pump.reset();
}

void splice_relay_t::close() {
  IO_ON_STRAND(*agent_->strand());
  closed_ = true;
  // Neither mode nor reading is restored; closed_ alone keeps offer and on_output_idle from acting
  // again.
  release(from_agent_);
  release(from_server_);
}

std::uint64_t splice_relay_t::moved(bool from_agent) const {
  IO_ON_STRAND(*agent_->strand());
  const direction_t& way = from_agent ? from_agent_ : from_server_;
  return way.moved_before + (way.pump ? way.pump->moved() : 0);
}

bool splice_relay_t::holds(bool from_agent) const {
  IO_ON_STRAND(*agent_->strand());
  const direction_t& way = from_agent ? from_agent_ : from_server_;
  // Only a live pump can hold bytes; a released direction reports false.
  return way.pump && way.pump->held() != 0;
}
