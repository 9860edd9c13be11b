#pragma once

// The loggers of the process as the settings ask for them, and the settings in the log.

#include "kern/logger.h"

// Console, file or both, at the settings' verbosity; a service logs to a file only. Runs once, before any other
// thread exists.
void init_loggers();
// A rotating file logger on the settings' log file, its directories created. Throws when they cannot be made.
if_logger_t* create_file_logger();
void dump_settings();
