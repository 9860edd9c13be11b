#include "kern/logger.h"

namespace {
// Logs while the program's statics are built, before main.
struct logs_while_built {
  logs_while_built() { LOG_INFO("[Probe] static object built"); }
  ~logs_while_built() { LOG_INFO("[Probe] static object destroyed"); }
} object;
}  // namespace
