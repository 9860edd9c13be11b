#include <cstdio>

#include "kern/trace_frame.h"

// Until the logger exists the trace lines go to standard error.
void log_trace_line(int, const char* text, const char* file, int line) {
  if (file)
    std::fprintf(stderr, "%s (%s:%d)\n", text, file, line);
  else
    std::fprintf(stderr, "%s\n", text);
}
