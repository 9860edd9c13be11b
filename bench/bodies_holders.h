#pragma once

// Agents that never authorise, each holding an update request open: the header of an "ARQ_UPDATE" that announces a
// body (the longest an agent link may hold, by default) and the body's first byte, 28 bytes in all. They may come
// back: each one the program ends connects again and sends the same, from a thread of the holders' own.

#include <atomic>
#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/bodies_pairs.h"

namespace bench {

class request_holders : boost::noncopyable {
 public:
  // The most an agent link may hold in update requests.
  static constexpr std::uint64_t capped = 262208;

  request_holders(body_pairs& pairs, std::uint64_t announced = capped) : pairs_(pairs), announced_(announced) {}
  ~request_holders() { stop(); }

  // The header of a body of announced bytes and its first byte, numbered as the agent's next command.
  static std::string opening(stall_peer& agent, std::uint64_t announced = capped);

  // Connects count agents, each sending its opening as soon as it is connected. With come_back, a thread then makes
  // every new pair of pairs until stop(): nobody else may add one meanwhile. Throws std::runtime_error when the
  // program opens no server link for one of the first count.
  void start(std::size_t count, bool come_back);
  void stop();

  std::size_t size() const { return count_; }
  // Agents that came back after the program ended them.
  std::size_t comebacks() const { return comebacks_; }
  // Of the holders connected now, those the program has ended; after stop() only, when they come back.
  std::size_t ended_now() const { return ended(holders_); }

 private:
  body_pair& connect();
  void come_back();

  body_pairs& pairs_;
  const std::uint64_t announced_;
  std::size_t count_ = 0;
  std::vector<body_pair*> holders_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> comebacks_{0};
  std::thread thread_;
};

}  // namespace bench
