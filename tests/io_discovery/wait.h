#pragma once

#include <chrono>
#include <thread>

#include "support/eventually.h"

namespace discovery_test {

using test_support::eventually;

// Far above anything a probe or a loopback connect takes here.
constexpr std::chrono::seconds generous{20};

}  // namespace discovery_test
