#pragma once

#include <chrono>
#include <thread>

// Long enough for any loaded machine: a positive wait that runs out is a real failure.
constexpr std::chrono::seconds patience{10};
// How long a thread is watched to show that it stays blocked.
constexpr std::chrono::milliseconds settle{50};
constexpr unsigned patience_ms = 10000;
constexpr unsigned settle_ms = 50;

// Polls predicate until it holds or patience runs out; the state it watches is what the threads publish.
template <typename Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
