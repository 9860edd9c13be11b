#pragma once

#include "bench/support.h"

namespace bench {

// The server end of every measured connection (see load_wire.h): listens on a free loopback port, prints
// "port <n>", and serves until max-seconds have passed. With a negotiation each connection opens with its prologue.
//   bench_load sink [--threads 2] [--max-seconds 900] [--negotiate none|raw|plain]
int run_sink(const options& options);

}  // namespace bench
