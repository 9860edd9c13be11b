#pragma once

#include "bench/support.h"

namespace bench::agents {

// The baseline of the cached delivery: for each round (1, 10, 100) as many keep-alive HTTP clients connect to the
// target, then all fetch every file of the deliver list one after the other at the same moment, checked byte for
// byte. Prints "http agents=<n> bytes=<n> seconds=<s> failures=<n>" per round.
//   bench_agents http --target <port> [--rounds 1,10,100] [--files 20] [--file-bytes 5000000] [--threads 4]
int run_http(const options& options);

}  // namespace bench::agents
