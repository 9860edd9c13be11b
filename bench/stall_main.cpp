// bench_stall: how long a command relayed through one pair takes there and back while the update cache does heavy
// work for others, in the proxy run in this process at the program's pool of 2 I/O threads. Beside the probed pair,
// unless --everyday 0, the server of a third pair keeps announcing a short list, as servers do all the time: its
// merges need the cache like every agent's update request does. Three phases:
//   idle   the cache has no heavy work;
//   merge  the server of another pair announces a new list of --files files ("SNF_UPDATE"), which that pair's
//          server link merges into the cache before relaying it; the phase lasts until its agent has the list;
//   prune  the cache holds 4 revisions of a list of --files files on disk and its clean timer (every 2 s) deletes
//          the oldest; the phase lasts from just before the timer fires until that revision's directory is gone.
//   bench_stall [--dir <parent of the scratch directory>] [--files 10000] [--idle-seconds 2] [--cap-seconds 60]
//               [--everyday 1] [--phase merge|prune]
// --phase merge runs idle and merge only, --phase prune prune only.
// Prints per phase "<phase> count=<n> worst_ms=<ms> median_ms=<ms> unanswered=<0|1> everyday=<lists relayed>",
// merge and prune with "files=<n> seconds=<s>" (the merge until relayed, the prune from the timer to the
// directory's end). A phase still running at the cap prints "over_cap=<cap>" and what it measured so far, and the
// program leaves at once; its scratch directory goes with it unless a cache call still writes there.

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/cache_files.h"
#include "bench/cache_lists.h"
#include "bench/capped.h"
#include "bench/stall_announcer.h"
#include "bench/stall_pinger.h"
#include "bench/stall_proxy.h"
#include "bench/support.h"

namespace {

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;

const char* const list_name = "stall";
// Round trips that start once the phase is over still show a stall that outlived it.
constexpr std::chrono::milliseconds tail{100};
// The pinger's first round trips set up the path; they count in no phase.
constexpr std::chrono::milliseconds warmup{200};
constexpr std::chrono::seconds clean_period{2};
constexpr std::chrono::milliseconds poll_period{2};

clock_type::time_point after(clock_type::time_point from, double seconds) {
  return from + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

// The probe and the everyday announcements beside it, which start and stop together.
class traffic : boost::noncopyable {
 public:
  traffic(bench::stall_proxy& proxy, bool everyday) : probe_(proxy.join()) {
    if (everyday) everyday_ = std::make_unique<bench::announcer>(proxy.join());
  }

  bench::round_trips between(clock_type::time_point from, clock_type::time_point to) const {
    return probe_.between(from, to);
  }
  // Lets the round trips sent until t come back, within the cap from t.
  void settle(clock_type::time_point t, double cap) const { probe_.wait_past(t, after(t, cap)); }
  std::size_t relayed() const { return everyday_ ? everyday_->relayed() : 0; }
  void throw_if_failed() const {
    if (probe_.failed()) throw std::runtime_error("the probe's pair failed");
    if (everyday_ && everyday_->failed()) throw std::runtime_error("the announcing pair failed");
  }

 private:
  bench::pinger probe_;
  std::unique_ptr<bench::announcer> everyday_;
};

void print(const char* phase, const traffic& running, clock_type::time_point from, clock_type::time_point to,
           const std::string& more) {
  const bench::round_trips trips = running.between(from, to);
  std::printf("%s count=%zu worst_ms=%.3f median_ms=%.3f unanswered=%d everyday=%zu%s\n", phase, trips.count,
              trips.worst_ms, trips.median_ms, trips.unanswered ? 1 : 0, running.relayed(), more.c_str());
  std::fflush(stdout);
}

std::string seconds_field(const char* key, double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, " %s=%.6f", key, seconds);
  return text;
}

[[noreturn]] void over_cap(const fs::path& scratch, const char* phase, const traffic& running,
                           clock_type::time_point from, std::size_t files, double cap) {
  print(phase, running, from, clock_type::now(), " files=" + std::to_string(files) + seconds_field("over_cap", cap));
  // A cache call still runs on an I/O thread, which the pool would wait for.
  bench::leave_after_cap(scratch);
}

void idle_and_merge(const fs::path& scratch, std::size_t files, double idle_seconds, double cap, bool everyday) {
  const std::vector<cache::file_info_t> list = bench::infos_of(bench::make_list(files, 7));
  bench::stall_proxy proxy(scratch / "merge", std::chrono::hours(1));
  bench::stall_pair& merging = proxy.join();
  const traffic running(proxy, everyday);

  const clock_type::time_point idle_from = clock_type::now() + warmup;
  std::this_thread::sleep_for(warmup + std::chrono::duration<double>(idle_seconds));
  running.throw_if_failed();
  print("idle", running, idle_from, clock_type::now(), "");

  const clock_type::time_point began = clock_type::now();
  const clock_type::time_point deadline = after(began, cap);
  bool relayed = merging.server.sends(bench::snf_update(list_name, 7, list), deadline);
  std::string got;
  while (relayed && got.find(" SNF_UPDATE ") == std::string::npos) relayed = merging.agent.command(got, deadline);
  const clock_type::time_point ended = clock_type::now();
  if (!relayed && ended < deadline) throw std::runtime_error("the merging pair failed");
  if (!relayed) over_cap(scratch, "merge", running, began, files, cap);
  running.settle(ended + tail, cap);
  running.throw_if_failed();
  print("merge", running, began, ended + tail,
        " files=" + std::to_string(files) + seconds_field("seconds", bench::seconds_between(began, ended)));
}

void prune(const fs::path& scratch, std::size_t files, double cap, bool everyday) {
  const fs::path root = scratch / "prune";
  const std::vector<bench::listed_file> list = bench::make_list(files, 11);
  bench::store_revision(root, list_name, 1, list);
  for (std::uint64_t revision = 2; revision <= 4; ++revision) bench::link_revision(root, list_name, 1, revision, list);
  const fs::path oldest = root / list_name / "1";

  bench::stall_proxy proxy(root, clean_period);
  // The clean timer was armed at the end of the cache's start-up scan, just before this.
  const clock_type::time_point fires = clock_type::now() + clean_period;
  const traffic running(proxy, everyday);
  const clock_type::time_point from = fires - tail;
  const clock_type::time_point deadline = after(fires, cap);
  boost::system::error_code ignored;
  while (fs::exists(oldest, ignored) && clock_type::now() < deadline) std::this_thread::sleep_for(poll_period);
  const clock_type::time_point gone = clock_type::now();
  if (fs::exists(oldest, ignored)) over_cap(scratch, "prune", running, from, files, cap);
  running.settle(gone + tail, cap);
  running.throw_if_failed();
  print("prune", running, from, gone + tail,
        " files=" + std::to_string(files) + seconds_field("seconds", bench::seconds_between(fires, gone)));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const bench::options options(argc, argv, 1);
    bench::stop_on_signals();
    const bench::scratch_dir scratch(options.text("dir", fs::temp_directory_path().string()));
    const std::size_t files = options.number("files", 10000);
    const double cap = options.seconds("cap-seconds", 60);
    const bool everyday = options.number("everyday", 1) != 0;
    const std::string only = options.text("phase", "");
    if (!only.empty() && only != "merge" && only != "prune") {
      std::fprintf(stderr, "bench_stall: --phase takes merge or prune\n");
      return 2;
    }
    bench::quiet_log();
    if (only != "prune") idle_and_merge(scratch.path(), files, options.seconds("idle-seconds", 2), cap, everyday);
    bench::throw_if_stopped();
    if (only != "merge") prune(scratch.path(), files, cap, everyday);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_stall: %s\n", failure.what());
    return 1;
  }
}
