/*
 * A thread has the pair's server peer announce a list, two revisions in turn, and waits on the
 * agent peer for each relayed announcement, counting it and pausing briefly; the destructor stops
 * and joins it.
 */
#include "bench/stall_announcer.h"

#include <chrono>
#include <string>
#include <vector>

#include "bench/cache_lists.h"

namespace bench {

namespace {

typedef std::chrono::steady_clock clock_type;

constexpr std::size_t listed_files = 20;
constexpr std::chrono::milliseconds pause{10};
// How often the wait for the relayed list looks whether it should stop.
constexpr std::chrono::milliseconds slice{50};

}  // namespace

// thread_ is declared last, so pair_ and the flags are set up before run starts on the new thread.
announcer::announcer(stall_pair& pair) : pair_(pair), thread_([this] { run(); }) {}

announcer::~announcer() {
  stopping_ = true;
  thread_.join();
}

void announcer::run() {
  const std::vector<cache::file_info_t> files = infos_of(make_list(listed_files, 3));
  // n % 2 alternates revision 1 and 2, so no announcement repeats the one before it.
  const std::string lists[] = {snf_update("everyday", 1, files), snf_update("everyday", 2, files)};
  std::string got;
  for (std::size_t n = 0; !stopping_; ++n) {
    if (!pair_.server.sends(lists[n % 2], clock_type::now() + std::chrono::seconds(10))) {
      failed_ = true;
      return;
    }
    bool back = false;
    while (!back && !stopping_) {
      if (!pair_.agent.command(got, clock_type::now() + slice)) continue;
      back = got.find(" SNF_UPDATE ") != std::string::npos;
    }
    // Only a stop ends the wait without the list.
    if (!back) return;
    ++relayed_;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace bench
