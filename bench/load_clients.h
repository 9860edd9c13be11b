#pragma once

#include "bench/support.h"

namespace bench {

// Connections through the target moving bytes one way as fast as they go, printed as
// "bytes=<n> seconds=<s> cpu_seconds=<s|-1>". Without a byte budget, one window after the warm-up is measured at the
// receiving end. With one, the sending end shuts down its write side behind its last byte, and the run lasts until
// every connection's receiving end has read the end of stream (at most max-seconds): the figures are the whole
// transfer, and a connection that delivered fewer bytes than were sent fails the run (exit 1, no figures).
//   bench_load up|down --target <port> [--connections 1] [--seconds 2] [--warmup 0.5] [--threads 2]
//                      [--bytes-per-connection 0 (no end)] [--max-seconds 300] [--sink-rate 0 (bytes/s, 0 = full
//                      speed)] [--cpu-of <pid>] [--negotiate none|raw]
int run_throughput(bool upload, const options& options);

// The sink's negotiation (load_wire.h) comes first on every connection when the sink and the clients are given one.
//
// Connections through the target, each carried one byte from the sink (or only its plain negotiation), then held idle:
// prints "ready <n>" when all are up, and closes them all on a line or end of input, or after hold-seconds.
//   bench_load idle --target <port> --connections <n> [--hold-seconds 60] [--threads 2] [--negotiate none|raw|plain]
int run_idle(const options& options);

}  // namespace bench
