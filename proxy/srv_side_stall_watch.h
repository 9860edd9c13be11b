#pragma once

#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "io/detail/loop_timers.h"
#include "io/progress_clock.h"
#include "io/proto/async_cmd.h"
#include "proxy/srv_side_layer.h"

namespace srv_side {

// What the server side knows of the running download's progress: its body bytes at the last look, and how long they
// have stayed so; and the downloads that wait for it. Made with the first download, so an idle link holds none of it.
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
  // Download requests that came while another ran, in order; no more than the connection's requesters. Kept here
  // rather than deferred, so that a link that stops carrying downloads gives them back at once.
  std::vector<boost::shared_ptr<io::proto::async_cmd>> waiting;
};

}  // namespace srv_side
