#pragma once

#include <atomic>
#include <memory>

namespace test_support {

// Counts the completions of many operations, each of which must complete exactly once: one that runs twice, or
// never, shows. Shared with the completions, so one that runs late finds it alive.
struct completion_tally_t {
  // The completion of one more operation; it converts to any callback that takes the operation's outcome.
  static auto completion_of(const std::shared_ptr<completion_tally_t>& tally) {
    ++tally->issued;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    return [tally, ran](bool) {
      if (ran->exchange(true)) ++tally->ran_twice;
      ++tally->runs;
    };
  }

  long outstanding() const { return issued - runs; }

  std::atomic<long> issued{0};
  std::atomic<long> runs{0};
  std::atomic<long> ran_twice{0};
};

}  // namespace test_support
