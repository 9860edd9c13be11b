// bench_cache: the update cache's figures, each beside its baseline from the same run.
//   bench_cache [--dir <parent of the scratch directory>] [--files 100000] [--mean-bytes 2048] [--repeats 3]
//               [--requesters 1000] [--threads 8] [--file-kib 64] [--rounds 5]
// Prints one "key=value ..." line per measurement. Every file it writes lies in one scratch directory below --dir
// (the system's temporary directory by default), which goes when the program ends, also on SIGINT, SIGTERM or
// SIGHUP.
//   bench_cache --repository <new directory> [--files 100000] [--mean-bytes 2048] [--repeats 3]
// only fills a repository for the program to start on, prints "repository files=<n> bytes=<n> walk_seconds=<s>"
// and leaves it to the caller.

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "bench/cache_files.h"
#include "bench/cache_scan.h"
#include "bench/cache_waiters.h"
#include "bench/support.h"

int main(int argc, char** argv) {
  try {
    const bench::options options(argc, argv, 1);
    bench::stop_on_signals();
    const std::string repository = options.text("repository", "");
    if (!repository.empty()) {
      const bench::repository_figures filled =
          bench::fill_repository(repository, options.number("files", 100000), options.number("mean-bytes", 2048),
                                 static_cast<unsigned>(options.number("repeats", 3)));
      std::printf("repository files=%llu bytes=%llu walk_seconds=%.6f\n", static_cast<unsigned long long>(filled.files),
                  static_cast<unsigned long long>(filled.bytes), filled.walk_seconds);
      return 0;
    }
    const bench::scratch_dir scratch(options.text("dir", boost::filesystem::temp_directory_path().string()));

    const bench::scan_figures scan =
        bench::measure_scan(scratch.path() / "scan", options.number("files", 100000),
                            options.number("mean-bytes", 2048), static_cast<unsigned>(options.number("repeats", 3)));
    std::printf("scan files=%llu bytes=%llu scan_seconds=%.6f walk_seconds=%.6f\n",
                static_cast<unsigned long long>(scan.files), static_cast<unsigned long long>(scan.bytes),
                scan.scan_seconds, scan.walk_seconds);
    std::fflush(stdout);

    const std::size_t requesters = options.number("requesters", 1000);
    const unsigned threads = static_cast<unsigned>(options.number("threads", 8));
    const bench::waiter_figures waiters =
        bench::measure_waiters(scratch.path() / "crowd", requesters, threads, options.number("file-kib", 64) << 10,
                               static_cast<unsigned>(options.number("rounds", 5)));
    std::printf(
        "waiters requesters=%zu threads=%u contexts=%zu all_served=%d download_seconds=%.6f "
        "ready_seconds=%.6f\n",
        requesters, threads, waiters.contexts, waiters.all_served ? 1 : 0, waiters.download_seconds,
        waiters.ready_seconds);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_cache: %s\n", failure.what());
    return 1;
  }
}
