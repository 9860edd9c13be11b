#pragma once

#include "kern/exception.h"

// Logs a failure text one cause a line (split at " because of "), then the call trace when tracing is on.
// fmt holds one "%s" for arg; with arg null fmt is printed as it stands; with fmt null arg is the whole text.
void pretty_print_exception(int level, const char* fmt, const char* arg, const d_exception_t_shell_t* shell);

// Logs the modules loaded in the process at INFO.
void log_module_list();

// The catch-site convention of thread bodies, callbacks and service bodies, for use inside catch (...): reports
// the exception in flight at level as "<fmt with its arguments> because of <the exception's text>", adding the
// module list after structured exceptions and exceptions of unknown kind.
void report_current_exception(int level, const char* fmt, ...) VELMOD_PRINTF(2, 3);

#define VELMOD_CATCH_AND_REPORT(level, ...)       \
  catch (...) {                                   \
    report_current_exception(level, __VA_ARGS__); \
  }
