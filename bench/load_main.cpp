// bench_load: the clients and the sink of the relay measurements, all on loopback; see load_sink.h and
// load_clients.h for the modes.

#include <cstdio>
#include <exception>
#include <string>

#include "bench/load_clients.h"
#include "bench/load_sink.h"
#include "bench/support.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    const bench::options options(argc, argv, 2);
    bench::raise_descriptor_limit();
    if (mode == "sink") return bench::run_sink(options);
    if (mode == "up" || mode == "down") return bench::run_throughput(mode == "up", options);
    if (mode == "idle") return bench::run_idle(options);
    std::fprintf(stderr, "usage: bench_load sink|up|down|idle [--name value...]\n");
    return 2;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_load %s: %s\n", mode.c_str(), failure.what());
    return 1;
  }
}
