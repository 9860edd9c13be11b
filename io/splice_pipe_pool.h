#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "io/pipe_page_allowance.h"
#include "io/splice_pipe.h"

namespace io {

// Empty pipes kept for the splice pumps of many pairs: a pump holds a pipe only while bytes are in it, so an idle
// raw pair holds no descriptors beyond its two sockets. A pipe that a bulk transfer fills is grown while the pool's
// page allowance lasts, and grown pipes are handed out first. From any thread.
class splice_pipe_pool : boost::noncopyable {
 public:
  // Pipes kept beyond this many are closed: idle pipes count against the user's pipe pages too.
  static constexpr std::size_t default_max_idle = 32;
  // What a grown pipe holds: a quarter of the splices a 256 KiB pipe takes per byte, each of which costs the kernel's
  // TCP work on both sockets.
  static constexpr std::size_t grown_capacity = 1 << 20;

  explicit splice_pipe_pool(std::size_t max_idle = default_max_idle,
                            std::size_t growth_pages = pipe_page_allowance::of_system())
      : max_idle_(max_idle), allowance_(std::make_shared<pipe_page_allowance>(growth_pages)) {}

  // A kept pipe, grown ones first, else a new one; throws what splice_pipe throws.
  std::unique_ptr<splice_pipe> take();
  // The pipe must be empty.
  void give_back(std::unique_ptr<splice_pipe> pipe);
  // To grown_capacity while the allowance lasts; whether it did.
  bool grow(splice_pipe& pipe) { return pipe.grow(grown_capacity, allowance_); }

  std::size_t idle() const;
  const pipe_page_allowance& allowance() const { return *allowance_; }

 private:
  const std::size_t max_idle_;
  const std::shared_ptr<pipe_page_allowance> allowance_;
  // Guards idle_, which keeps grown pipes at its back, where take() looks first.
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<splice_pipe>> idle_;
};

}  // namespace io
