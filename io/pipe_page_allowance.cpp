/*
 * Sizes the process-wide pipe page allowance from the system's soft limit and keeps its count with
 * atomic updates, so concurrent takers never overdraw it.
 */
#include "io/pipe_page_allowance.h"

#include <fstream>

namespace io {

namespace {

// The kernel's fs.pipe-user-pages-soft when nobody changed it.
constexpr std::size_t default_soft_limit = 16384;
constexpr std::size_t share_of_soft_limit = 4;

}  // namespace

std::size_t pipe_page_allowance::of_system() {
  std::size_t soft = 0;
  std::ifstream limit("/proc/sys/fs/pipe-user-pages-soft");
  if (!(limit >> soft) || soft == 0) soft = default_soft_limit;
  return soft / share_of_soft_limit;
}

bool pipe_page_allowance::take(std::size_t pages) {
  std::size_t left = left_.load(std::memory_order_relaxed);
  do {
    // Each failed exchange reloads left, so the check reruns against the current count; too few
    // pages takes nothing.
    if (left < pages) return false;
  } while (!left_.compare_exchange_weak(left, left - pages, std::memory_order_relaxed));
  return true;
}

void pipe_page_allowance::give_back(std::size_t pages) {
  left_.fetch_add(pages, std::memory_order_relaxed);
}

}  // namespace io
