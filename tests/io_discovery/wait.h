#pragma once

#include <chrono>
#include <thread>

namespace discovery_test {

// Far above anything a probe or a loopback connect takes here.
constexpr std::chrono::seconds generous{20};

// Waits, with a bound, for something that pool threads make true.
template <typename Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + generous;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace discovery_test
