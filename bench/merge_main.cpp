// bench_merge: the time cache_t::merge takes to record a new list of many files, in two cases: none of its files is
// known (an empty repository), and every file is ready in the list's previous revision (each becomes a hard link).
// Each size is measured beside a small list in the same run, so that the ratio shows how the time grows.
//   bench_merge [--dir <parent of the scratch directory>] [--files 10000] [--small-files 1000] [--cap-seconds 60]
//               [--case new|linked]
// Measures both cases unless --case names one. Prints one line per measurement, the small list of a case first:
//   "<new|linked>_<small|large> files=<n> seconds=<s> disk_seconds=<s>" (the merge call, which holds the cache's
//   lock, and until the worker has made the directories and links) and for the linked cases "ready=<1|0>" (every
//   file of the new revision was ready without a download, as hard links make it);
//   "<case> files=<n> over_cap=<cap>" when a merge has not returned within the cap, and then nothing more: the
//   program leaves at once, its scratch directory with it only when it could be removed.

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "bench/cache_files.h"
#include "bench/cache_lists.h"
#include "bench/capped.h"
#include "bench/support.h"
#include "proxy/cache.h"
#include "proxy/cache_events.h"

namespace {

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;

const char* const list_name = "merged";

// Whether the cache answered a request with every file it asked for, without a download. The answer comes from
// the cache's worker once it has mapped the files.
class ready_check : public cache::cache_events_t {
 public:
  explicit ready_check(std::size_t expected) : expected_(expected) {}

  void on_files_ready(std::uint32_t, const std::vector<mapping_t>& files) override {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_ = true;
    all_ready_ = files.size() == expected_;
    wake_.notify_all();
  }
  void on_download_needed(const boost::shared_ptr<srv_side::download_context_t>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_ = true;
    wake_.notify_all();
  }

  bool all_ready(std::chrono::seconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, wait, [this] { return answered_; });
    return all_ready_;
  }

 private:
  const std::size_t expected_;
  // Guards the answer, which the worker gives.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool answered_ = false;
  bool all_ready_ = false;
};

struct measurement {
  const char* name;
  std::size_t files;
  bool linked;
};

// Merges a fresh list into a repository of its own below scratch; with linked, revision 1 of the list lies there
// ready before the cache starts, and revision 2 is merged.
void measure(const fs::path& scratch, const measurement& m, std::chrono::duration<double> cap) {
  bench::throw_if_stopped();
  const fs::path root = scratch / (std::string(m.name) + "-" + std::to_string(m.files));
  const std::vector<bench::listed_file> files = bench::make_list(m.files, m.files);
  if (m.linked) bench::store_revision(root, list_name, 1, files);
  // The cache arms its timers here; they never run.
  boost::asio::io_context io;
  const boost::shared_ptr<cache::cache_t> cache =
      cache::cache_t::create(io, root, std::chrono::hours(1), std::chrono::hours(1));
  const cache::repo_key_t key{list_name, m.linked ? 2u : 1u, "linux"};
  std::vector<cache::file_info_t> infos = bench::infos_of(files);
  double seconds = -1;
  double disk_seconds = -1;
  const bool ended = bench::within(cap, [&] {
    const clock_type::time_point began = clock_type::now();
    cache->merge(key, std::move(infos));
    seconds = bench::seconds_between(began, clock_type::now());
    // The directories and links are the worker's, after the merge has returned.
    cache->settle();
    disk_seconds = bench::seconds_between(began, clock_type::now());
  });
  if (!ended) {
    std::printf("%s files=%zu over_cap=%.0f\n", m.name, m.files, cap.count());
    bench::leave_after_cap(scratch);
  }
  std::printf("%s files=%zu seconds=%.6f disk_seconds=%.6f", m.name, m.files, seconds, disk_seconds);
  if (m.linked) {
    const auto check = boost::make_shared<ready_check>(m.files);
    cache->request_update(key, cache::cache_t::mask_t(m.files, '1'), check);
    std::printf(" ready=%d", check->all_ready(std::chrono::seconds(60)) ? 1 : 0);
  }
  std::printf("\n");
  std::fflush(stdout);
  cache->stop();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const bench::options options(argc, argv, 1);
    bench::stop_on_signals();
    bench::quiet_log();
    const bench::scratch_dir scratch(options.text("dir", fs::temp_directory_path().string()));
    const std::size_t large = options.number("files", 10000);
    const std::size_t small = options.number("small-files", 1000);
    const std::chrono::duration<double> cap(options.seconds("cap-seconds", 60));
    const std::string only = options.text("case", "");
    if (!only.empty() && only != "new" && only != "linked") {
      std::fprintf(stderr, "bench_merge: --case takes new or linked\n");
      return 2;
    }
    for (const measurement& m : {measurement{"new_small", small, false}, measurement{"new_large", large, false},
                                 measurement{"linked_small", small, true}, measurement{"linked_large", large, true}})
      if (only.empty() || only == (m.linked ? "linked" : "new")) measure(scratch.path(), m, cap);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_merge: %s\n", failure.what());
    return 1;
  }
}
