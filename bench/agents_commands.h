#pragma once

#include "bench/agents_pairs.h"
#include "bench/support.h"

namespace bench::agents {

// Small commands relayed through the target, as fast as the pairs take them, each end keeping a window of commands
// in flight: the agents send "EVENT", the server ends "NOTICE" (up, down or both). After the warm-up one window is
// counted at the receiving ends and printed as "commands count=<n> seconds=<s> cpu_seconds=<s|-1> failures=<n>".
//   bench_agents commands --connections 64 [--mode plain|compressed] [--direction both|up|down] [--seconds 2]
//                         [--warmup 0.5] [--threads 4] [--cpu-of <pid>]
int run_commands(const options& options);

// Pairs that negotiate and then stay idle, each answering the proxy's "PING": prints "ready <n>" once all are
// authorised (or as many as came up in time), then holds them until a line or the end of standard input.
//   bench_agents idle --connections 1000 [--mode plain|compressed] [--threads 4]
int run_idle(const options& options);

}  // namespace bench::agents
