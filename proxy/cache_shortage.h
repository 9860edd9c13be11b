#pragma once

#include <atomic>

namespace cache {

// Whether the repository's disk work is short of descriptors or memory now, so that an operator reads of a shortage
// once, however many requests it holds back: the first failure of a shortage is logged as a WARNING, the ones after
// it until a success are not, and the first success after it ends it with a NOTICE. Any thread.
class shortage_t {
 public:
  // A shortage failed some work; true for the first failure of this shortage, which the caller logs.
  bool began() { return !short_.exchange(true); }
  // Work that needs descriptors went through; true when that ended a shortage, which the caller logs.
  bool ended() { return short_.load() && short_.exchange(false); }

 private:
  std::atomic<bool> short_{false};
};

}  // namespace cache
