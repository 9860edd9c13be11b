/*
 * Writes the start-up notices in a fixed order: computer and system names, the account, a trace
 * line about file access, the machine figures from log_system_info, and last the command line as
 * command_line_text joins it.
 */
#include "kern/startup_log.h"

#include "kern/logger.h"
#include "kern/process_account.h"
#include "kern/system_figures.h"
#include "kern/text.h"

namespace {

// The blank, tabs, control bytes and every byte above 0x7E ask for quotes, so UTF-8 arguments are
// quoted too; an empty argument never enters the loop and is joined as nothing.
bool needs_quotes(const char* argument) {
  for (const char* p = argument; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x21 || c > 0x7E) return true;
  }
  return false;
}

}  // namespace

std::string command_line_text(int argc, char** argv) {
  std::string text;
  for (int i = 0; i < argc; ++i) {
    if (!text.empty()) text += ' ';
    if (needs_quotes(argv[i])) {
      text += '"';
      text += argv[i];
      text += '"';
    } else {
      text += argv[i];
    }
  }
  return text;
}

void log_startup_info(const windows_info_t& info, int argc, char** argv) {
  const std::string account = process_account_text();
  LOG_NOTICE("Running at %s\"%s\" computer under \"%s\" operating system", "", get_computer_name().c_str(),
             info.display_name);
  LOG_NOTICE("Running under \"%s\" account", account.c_str());
  LOG_TRACE("[Linux] Use POSIX semantics to access filesystem");
  log_system_info();
  LOG_NOTICE("Using command line: %s", command_line_text(argc, argv).c_str());
}
