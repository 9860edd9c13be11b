// bench_micro: the single-thread figures of the layers, each beside its baseline from the same run.
//   bench_micro [--megabytes 16] [--repeats 3] [--warmup 0.3] [--seconds 2]
// Prints one "key=value ..." line per measurement.

#include <cstdio>
#include <exception>

#include "bench/micro_commands.h"
#include "bench/micro_compress.h"
#include "bench/support.h"

// Runs the compression measurement and prints its line, then the command measurement, which takes
// about twice warmup plus seconds.
int main(int argc, char** argv) {
  try {
    const bench::options options(argc, argv, 1);
    const bench::compression_figures compressed =
        bench::measure_compression(static_cast<std::size_t>(options.number("megabytes", 16)) << 20,
                                   static_cast<unsigned>(options.number("repeats", 3)));
    std::printf(
        "compress input=%llu plain_seconds=%.6f plain_output=%llu filter_seconds=%.6f filter_output=%llu "
        "path_seconds=%.6f path_output=%llu\n",
        static_cast<unsigned long long>(compressed.input), compressed.plain.seconds,
        static_cast<unsigned long long>(compressed.plain.output), compressed.filter.seconds,
        static_cast<unsigned long long>(compressed.filter.output), compressed.output_path.seconds,
        static_cast<unsigned long long>(compressed.output_path.output));
    // The flush shows the compression line before the command measurement starts.
    std::fflush(stdout);
    const bench::command_figures commands =
        bench::measure_commands(options.seconds("warmup", 0.3), options.seconds("seconds", 2));
    std::printf("commands layers_per_second=%.1f bare_per_second=%.1f\n", commands.layers, commands.bare);
    return 0;
  } catch (const std::exception& failure) {
    // Any exception, including bad options, ends the program with status 1.
    std::fprintf(stderr, "bench_micro: %s\n", failure.what());
    return 1;
  }
}
