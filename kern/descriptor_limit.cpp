/*
 * Logs the process's open-descriptor limits and lifts the soft limit to the hard one; each failure
 * is logged and swallowed, so start-up goes on with the old limit.
 */
#include "kern/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <string>

#include "kern/last_error.h"
#include "kern/logger.h"

namespace {

// Renders a limit for the log: RLIM_INFINITY as "unlimited", 1024 as "1024".
std::string limit_text(rlim_t value) {
  return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(static_cast<unsigned long long>(value));
}

}  // namespace

void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    LOG_WARNING("Cannot read the descriptor limit because of %s", errno_text(errno).c_str());
    return;
  }
  LOG_NOTICE("Descriptor limit: soft %s, hard %s", limit_text(limit.rlim_cur).c_str(),
             limit_text(limit.rlim_max).c_str());
  // Equal limits, both unlimited included, need no call and no second log line.
  if (limit.rlim_cur == limit.rlim_max) return;
  // The old soft value is kept only for the log lines.
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    LOG_WARNING("Cannot raise the descriptor limit from %s to %s because of %s", limit_text(soft).c_str(),
                limit_text(limit.rlim_max).c_str(), errno_text(errno).c_str());
    return;
  }
  LOG_NOTICE("Descriptor soft limit raised from %s to %s", limit_text(soft).c_str(),
             limit_text(limit.rlim_cur).c_str());
}
