#include <cstring>

#include "kern/logger.h"

// Test probe: "static" only lets the statics log; "fault" dereferences a null pointer.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "fault") == 0) {
    LOG_INFO("[Probe] about to fault");
    volatile int* volatile nothing = nullptr;
    return *nothing;
  }
  LOG_INFO("[Probe] main runs");
  return 0;
}
