#pragma once

#include <string>

#include "kern/windows_info.h"

// The arguments joined by blanks; an argument holding a blank, a control byte or a byte above 0x7E is put in double
// quotes (quotes inside it stay as they are).
std::string command_line_text(int argc, char** argv);

// Logs what the process runs on: computer, system, account, uptime, memory and the command line.
void log_startup_info(const windows_info_t& info, int argc, char** argv);
