#pragma once

#include <chrono>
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

}  // namespace test_support
