#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "io/detail/loop_timers.h"
#include "io/peer_progress.h"
#include "io/progress_clock.h"

// The linger behind a peer's end, counted as idle time: the output behind an end may take as long as it likes to
// drain while the other link's peer keeps taking it, and is given up only once that peer took nothing for the linger
// time. Progress is judged as the output stall judges it (io/peer_progress.h): bytes the peer acknowledged, never
// bytes that only went into the socket. One drain per link the output goes to; the pair runs the timer on its strand.
class drain_watch_t : boost::noncopyable {
 public:
  typedef std::chrono::steady_clock clock_type;

  // A link the output drains into, as a look sees it: its socket (-1 once gone) and, for a socket that cannot say what
  // its peer acknowledged, its output as it stands (bytes queued on it, bytes spliced into it); and all the time the
  // proxy has held the output's source back (its body waiting for the budget), which no drain counts as quiet.
  struct sight_t {
    int socket = -1;
    std::uint64_t queued = 0;
    std::uint64_t spliced = 0;
    clock_type::duration source_held{};
  };

  explicit drain_watch_t(boost::asio::io_context& loop) : timer_(loop) {}

  io::steady_timer_t& timer() { return timer_; }
  // The output into one link begins to drain behind its peer's end: its quiet time counts from now. The wait before
  // its first look.
  clock_type::duration begin(bool into_agent, const sight_t& now, std::chrono::milliseconds linger);
  // That output has drained, and its end gone on behind it.
  void end(bool into_agent);
  bool watching() const { return drains_[0].has_value() || drains_[1].has_value(); }
  // Looks at each drain's link as sight sees it now: the wait before the next look, or nothing once the quieter of
  // them took nothing for the linger time.
  template <typename Sight>
  std::optional<clock_type::duration> look(const Sight& sight) {
    drain_t* quietest = nullptr;
    clock_type::duration longest = clock_type::duration::zero();
    for (const bool into_agent : {true, false}) {
      drain_t* const drain = drain_of(into_agent);
      if (!drain) continue;
      const clock_type::duration quiet = drain->look(sight(into_agent));
      if (!quietest || quiet > longest) {
        quietest = drain;
        longest = quiet;
      }
    }
    if (!quietest) return std::nullopt;
    return quietest->clock.next_look(longest);
  }

 private:
  struct drain_t {
    drain_t(const sight_t& now, std::chrono::milliseconds linger) : peer(now.socket), last(now), clock(linger) {}
    // How long the peer has taken nothing.
    clock_type::duration look(const sight_t& now);

    io::peer_progress peer;
    sight_t last;
    // Quiet since the peer was last seen taking output, or the drain began.
    io::progress_clock clock;
  };

  drain_t* drain_of(bool into_agent) {
    std::optional<drain_t>& drain = drains_[into_agent ? 0 : 1];
    return drain ? &*drain : nullptr;
  }

  io::steady_timer_t timer_;
  std::optional<drain_t> drains_[2];
};
