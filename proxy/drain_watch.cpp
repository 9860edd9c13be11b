#include "proxy/drain_watch.h"

void drain_watch_t::begin(bool into_agent, const sight_t& now) {
  drains_[into_agent ? 0 : 1].emplace(now);
}

void drain_watch_t::end(bool into_agent) {
  drains_[into_agent ? 0 : 1].reset();
}

drain_watch_t::clock_type::duration drain_watch_t::drain_t::look(const sight_t& now) {
  const bool wrote = now.queued != last.queued || now.spliced != last.spliced;
  last = now;
  if (peer.advanced(now.socket, wrote)) progress = clock_type::now();
  return clock_type::now() - progress;
}
