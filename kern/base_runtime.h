#pragma once

namespace kern_n {
struct runnable_t;
}

// The base runtime's process-wide objects. They are built before every other static object of the program
// and destroyed after all of them, so any static object may log and lock while it is built or destroyed.
namespace base_runtime {

// The next runnable sequence number; the first one of the process is 1.
unsigned next_runnable_seqid();
void register_runnable(kern_n::runnable_t* runnable);
// A runnable that is not registered (a copy) is simply not found.
void unregister_runnable(kern_n::runnable_t* runnable);
unsigned registered_runnable_count();

}  // namespace base_runtime
