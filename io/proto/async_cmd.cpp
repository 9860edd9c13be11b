/*
 * Runs an async command's done handler with its result, reporting anything it throws instead of
 * propagating it.
 */
#include "io/proto/async_cmd.h"

#include "kern/failure_report.h"
#include "kern/logger.h"

namespace io {
namespace proto {

void finish_async_cmd(proto::async_cmd& cmd) {
  try {
    cmd.done(cmd.ok);
  }
  VELMOD_CATCH_AND_REPORT(log_level::error, "[AsyncOp] Operation done handler failed")
}

}  // namespace proto
}  // namespace io
