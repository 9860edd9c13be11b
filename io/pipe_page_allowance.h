#pragma once

#include <atomic>
#include <boost/noncopyable.hpp>
#include <cstddef>

namespace io {

// Pages that splice pipes may grow by beyond the size they are made with, shared by all of a process's pipes: every
// pipe page counts against the user's fs.pipe-user-pages-soft, past which the system makes new pipes tiny. From any
// thread.
class pipe_page_allowance : boost::noncopyable {
 public:
  explicit pipe_page_allowance(std::size_t pages) : left_(pages) {}

  // A quarter of the user's soft limit on pipe pages (of the kernel's default where none is set or it cannot be read),
  // so that grown pipes leave most of it to new ones.
  static std::size_t of_system();

  // All of pages, or none.
  bool take(std::size_t pages);
  void give_back(std::size_t pages);
  std::size_t left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> left_;
};

}  // namespace io
