#pragma once

#include <chrono>

namespace proxy_test {

// Bounds a wait that only a failure sits through: a read or write of megabytes, a link's end. A sanitizer build on a
// loaded machine draws such a transfer out over a minute, so only a hang outlasts this.
constexpr std::chrono::minutes patient{2};

}  // namespace proxy_test
