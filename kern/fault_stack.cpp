#include "kern/fault_stack.h"

#include <csignal>

namespace {
// Room for the fault report's formatting and one log line on top of what the system puts there.
constexpr size_t fault_stack_bytes = 64 * 1024;
}  // namespace

fault_stack_t::fault_stack_t() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  memory_.reset(new char[fault_stack_bytes]);
  stack_t alternate{};
  alternate.ss_sp = memory_.get();
  alternate.ss_size = fault_stack_bytes;
  if (sigaltstack(&alternate, nullptr) != 0) memory_.reset();
}

fault_stack_t::~fault_stack_t() {
  if (!memory_) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != memory_.get()) {
    // Not this thread's stack any more: whoever has it may still take a signal on it, so it is never freed.
    memory_.release();
    return;
  }
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (sigaltstack(&off, nullptr) != 0) memory_.release();
}
