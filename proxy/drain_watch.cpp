/*
 * Keeps one optional drain per direction: slot 0 for output into the agent, slot 1 for the other
 * link.
 */
#include "proxy/drain_watch.h"

drain_watch_t::clock_type::duration drain_watch_t::begin(bool into_agent, const sight_t& now,
                                                         std::chrono::milliseconds linger) {
  return drains_[into_agent ? 0 : 1].emplace(now, linger).clock.step();
}

void drain_watch_t::end(bool into_agent) {
  drains_[into_agent ? 0 : 1].reset();
}

drain_watch_t::clock_type::duration drain_watch_t::drain_t::look(const sight_t& now) {
  const bool wrote = now.queued != last.queued || now.spliced != last.spliced;
  // Only the held time added since the last look is excused from quiet. last must then be
  // replaced, or that time would be excused again at the next look.
  clock.excuse(now.source_held - last.source_held);
  last = now;
  if (peer.advanced(now.socket, wrote)) clock.progressed();
  return clock.quiet();
}
