#pragma once

#include <chrono>

#include "support/eventually.h"

// A wait for something that must happen: long enough for any loaded machine, so running out is a real failure.
constexpr std::chrono::milliseconds patience = test_support::generous;
constexpr unsigned patience_ms = static_cast<unsigned>(patience.count());
// How long a thread is watched to show that it stays blocked, where nothing is expected to happen.
constexpr std::chrono::milliseconds settle{50};
constexpr unsigned settle_ms = static_cast<unsigned>(settle.count());

using test_support::eventually;
