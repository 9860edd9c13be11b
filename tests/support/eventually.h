#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace test_support {

// Far above anything a loopback connect, probe or pool hand-off takes, even on a loaded machine.
constexpr std::chrono::seconds generous{20};

// Waits, with a bound, for something that other threads make true.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = generous) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Waits, with a bound, until a count that other threads raise stays put for a while: a writer is done, or blocked
// because nothing reads its bytes any more.
inline bool settles(const std::atomic<std::uint64_t>& count, std::chrono::milliseconds limit = generous) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::uint64_t before = count;
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t now = count;
    if (now == before) return true;
    before = now;
  }
  return false;
}

}  // namespace test_support
