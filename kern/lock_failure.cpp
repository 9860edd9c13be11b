#include "kern/lock_failure.h"

#include "kern/last_error.h"

std::string lock_failure_cause(int code) {
  // Straight from the code: left behind as the thread's last error, it would name the cause of whatever fails next.
  char message[512];
  return format_system_message(message, sizeof message, static_cast<unsigned long>(code));
}
