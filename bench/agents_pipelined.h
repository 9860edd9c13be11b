#pragma once

#include "bench/support.h"

namespace bench::agents {

// Commands written back to back, one pair, one round in flight: each round the agent writes depth "EVENT" commands
// with bodies of --body-bytes in one write and waits; the server reads them all, then answers each with a "NOTICE"
// of the same body length in two writes, its header and then, --piece-gap-ms after the socket took it, its body; the
// next answer's header follows at once. The gap lets a relay pass the header on alone, as it would from a server
// that takes a moment over the body, so that a relay which then holds the body back shows it. Both fake ends set
// TCP_NODELAY, so only a relay's sockets can hold a write back. --rounds rounds at each depth of --depths, one after
// the other; prints per depth "pipelined depth=<n> rounds=<n> median_ms=<ms> p99_ms=<ms> max_ms=<ms> slow=<n>"
// (slow: rounds of --slow-ms or more), then "pipelined failures=<n>".
//   bench_agents pipelined [--mode plain|compressed|raw] [--depths 1,2,3] [--rounds 200] [--body-bytes 100]
//                          [--piece-gap-ms 0.5] [--slow-ms 30] [--max-seconds 300]
int run_pipelined(const options& options);

}  // namespace bench::agents
