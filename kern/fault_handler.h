#pragma once

#include <ucontext.h>

#include <csignal>

// Writes the fault text of a processor fault (record, registers, code bytes) into out, NUL-terminated.
void describe_seh(char* out, int size, const siginfo_t* info, const ucontext_t* context);

// Installs the handler of SIGSEGV, SIGBUS, SIGFPE and SIGILL: it writes the fault report to standard error
// and the log, then lets the default action end the process. Memory may be corrupt after a fault, so no
// thread goes on. The handler runs on the thread's alternate stack when it has one (fault_stack_t).
void install_fault_handler();
