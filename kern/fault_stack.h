#pragma once

#include <memory>

#include "kern/noncopyable.h"

// Gives the calling thread an alternate signal stack while the object lives, so the fault handler still runs when
// the thread's own stack is used up. Built and destroyed on the thread it serves. A stack someone else installed
// (a sanitizer runtime) is theirs: it stays, and this object then does nothing.
class fault_stack_t : private noncopyable_t {
 public:
  fault_stack_t();
  ~fault_stack_t();

 private:
  std::unique_ptr<char[]> memory_;
};
