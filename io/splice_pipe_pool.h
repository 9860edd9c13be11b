#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "io/splice_pipe.h"

namespace io {

// Empty pipes kept for the splice pumps of many pairs: a pump holds a pipe only while bytes are in it, so an idle
// raw pair holds no descriptors beyond its two sockets. From any thread.
class splice_pipe_pool : boost::noncopyable {
 public:
  // Pipes kept beyond this many are closed: idle pipes count against the user's pipe pages too.
  static constexpr std::size_t default_max_idle = 32;

  explicit splice_pipe_pool(std::size_t max_idle = default_max_idle) : max_idle_(max_idle) {}

  // A kept pipe, else a new one; throws what splice_pipe throws.
  std::unique_ptr<splice_pipe> take();
  // The pipe must be empty.
  void give_back(std::unique_ptr<splice_pipe> pipe);

  std::size_t idle() const;

 private:
  const std::size_t max_idle_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<splice_pipe>> idle_;
};

}  // namespace io
