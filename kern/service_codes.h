#pragma once

#include <cstdint>

// The service states and controls that service hosting reports and handles, with their traditional numbers.
namespace service_state {
constexpr uint32_t stopped = 1;
constexpr uint32_t start_pending = 2;
constexpr uint32_t stop_pending = 3;
constexpr uint32_t running = 4;
}  // namespace service_state

namespace service_control {
constexpr uint32_t stop = 1;
}  // namespace service_control
