#pragma once

// Round trips of one relayed command through a pair of the in-process proxy, one after another with a short pause,
// each stamped with when it was sent, so that a window of time can be judged afterwards.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/stall_proxy.h"

namespace bench {

struct round_trips {
  std::size_t count = 0;
  double worst_ms = 0;
  double median_ms = 0;
  // The worst round trip of the window had not come back when it was judged: worst_ms is how long it had been out.
  bool unanswered = false;
};

class pinger : boost::noncopyable {
 public:
  typedef std::chrono::steady_clock clock_type;

  // The agent sends "BENCH_ECHO <n>", which the proxy relays to the server; the server sends it back, and the proxy
  // relays it to the agent.
  explicit pinger(stall_pair& pair);
  // Both threads notice the stop within a slice of their waits.
  ~pinger();

  // Waits until a round trip sent after t has come back, so that every one sent before is in; false at deadline.
  bool wait_past(clock_type::time_point t, clock_type::time_point deadline) const;
  // The round trips sent from from to to, the one still out included.
  round_trips between(clock_type::time_point from, clock_type::time_point to) const;
  // Set when a peer's link failed or an answer did not match; the pinging has stopped then.
  bool failed() const { return failed_; }

 private:
  struct sample {
    clock_type::time_point sent;
    double ms;
  };

  void ping();
  void echo();

  stall_pair& pair_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  // Guards samples_ and out_since_; came_back_ tells of each new sample.
  mutable std::mutex mutex_;
  mutable std::condition_variable came_back_;
  std::vector<sample> samples_;
  // When the round trip now out was sent; empty between round trips.
  clock_type::time_point out_since_{};
  std::thread echo_;
  std::thread ping_;
};

}  // namespace bench
