#pragma once

// The cache's everyday traffic beside the probe: a server that keeps announcing a short list on its pair, two
// revisions in turn, so that every announcement is new to the pair and its server link merges it into the cache.

#include <atomic>
#include <boost/noncopyable.hpp>
#include <cstddef>
#include <thread>

#include "bench/stall_proxy.h"

namespace bench {

class announcer : boost::noncopyable {
 public:
  // Announces, waits until the agent has the list, pauses a little, and again.
  explicit announcer(stall_pair& pair);
  ~announcer();

  std::size_t relayed() const { return relayed_; }
  // Set when the pair's link failed; the announcing has stopped then.
  bool failed() const { return failed_; }

 private:
  void run();

  stall_pair& pair_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::size_t> relayed_{0};
  std::thread thread_;
};

}  // namespace bench
