#pragma once

#include "bench/support.h"

namespace bench::agents {

// Framed bulk: every pair relays --bodies commands "BULK" with bodies of --body-bytes each way at once, a window of
// body bytes in flight per direction, every body byte checked where it arrives. The clock runs from the moment all
// pairs are authorised until the last body is in, or --max-seconds; prints
// "bulk bytes=<n> seconds=<s> failures=<n> timed_out=<0|1>" (bytes: the body bytes received, both ways).
//   bench_agents bulk --connections 64 [--mode plain|compressed] [--bodies 1] [--body-bytes 67108864] [--threads 4]
//                     [--max-seconds 300]
int run_bulk(const options& options);

}  // namespace bench::agents
