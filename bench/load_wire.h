#pragma once

// What a load client says to the sink. Each connection opens with one header line:
//   "U <rate>\n"  upload: the sink reads everything, at most rate bytes/s when rate > 0, and sends one tick byte back
//                 for every tick_size bytes read, so the client can count what arrived without a second channel
//   "D\n"         download: the sink writes without end
//   "I\n"         idle: the sink answers one byte, then waits for the close

#include <cstddef>

namespace bench {

constexpr std::size_t tick_size = 256 * 1024;
// Longest header line the sink accepts.
constexpr std::size_t max_header_size = 64;
// Every read and write of the load programs moves at most this much.
constexpr std::size_t transfer_size = 256 * 1024;

}  // namespace bench
