#pragma once

#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <optional>

#include "io/detail/loop_timers.h"
#include "io/progress_clock.h"
#include "proxy/srv_side_layer.h"

namespace srv_side {

// What the server side knows of the running download's progress: its body bytes at the last look, and how long they
// have stayed so.
struct layer_t::stall_watch_t {
  explicit stall_watch_t(boost::asio::io_context& io_service) : timer(io_service) {}

  // A look every quarter of the stall time: a download is called stalled at most a quarter late, never early.
  static constexpr int looks_per_stall = 4;

  io::steady_timer_t timer;
  // Empty when no download is watched; a wait that fires then does nothing.
  boost::weak_ptr<download_context_t> download;
  std::uint64_t seen_bytes = 0;
  // Made with the first watched download.
  std::optional<io::progress_clock> clock;
};

}  // namespace srv_side
