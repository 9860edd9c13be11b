#pragma once

#include <chrono>
#include <thread>

#include "support/eventually.h"

namespace discovery_test {

using test_support::eventually;

// Far above anything a probe or a loopback connect takes here.
constexpr std::chrono::seconds generous{20};

// A probe's wait after each request where an answer must come before the next request or the probe's end: seconds,
// so that a loaded machine still answers in time. Probes that must hear nothing keep short waits.
constexpr int answer_wait_ms = 2000;

}  // namespace discovery_test
