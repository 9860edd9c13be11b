#include "io/splice_pipe_pool.h"

#include <utility>

namespace io {

std::unique_ptr<splice_pipe> splice_pipe_pool::take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<splice_pipe> pipe = std::move(idle_.back());
      idle_.pop_back();
      return pipe;
    }
  }
  return std::make_unique<splice_pipe>();
}

void splice_pipe_pool::give_back(std::unique_ptr<splice_pipe> pipe) {
  if (!pipe) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < max_idle_) {
      // A plain pipe goes under the grown ones, so that a transfer that fills its pipe finds a grown one.
      idle_.insert(pipe->grown() ? idle_.end() : idle_.begin(), std::move(pipe));
      return;
    }
  }
  // Closed outside the lock.
}

std::size_t splice_pipe_pool::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

}  // namespace io
