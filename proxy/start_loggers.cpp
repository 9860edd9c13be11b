#include "proxy/start_loggers.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <exception>
#include <memory>

#include "kern/chain_logger.h"
#include "kern/fd_logger.h"
#include "kern/file_logger.h"
#include "kern/trace_frame.h"
#include "proxy/app_loop.h"
#include "proxy/default_paths.h"
#include "proxy/settings.h"

namespace {

const char* bool_text(bool value) {
  return value ? "true" : "false";
}

const char* control_text(int control) {
  switch (control) {
    case 1:
      return "install";
    case 2:
      return "uninstall";
    default:
      return "run";
  }
}

// The logger set-up runs before any other thread exists, so nothing else can be using the logger it replaces.
void replace_global_logger(if_logger_t* logger) {
  if_logger_t* old = g_logger;
  g_logger = logger;
  delete old;
}

}  // namespace

void init_loggers() {
  TRACE_FRAME();
  if (is_service) {
    settings.use_console_log = false;
    if (settings.use_file_log.empty()) settings.use_file_log = tarvex::get_default_log_path();
  }

  if (!settings.use_file_log.empty()) {
    // "./a.log" has "." for a parent, which create_directories refuses; the plain absolute name has none of that.
    settings.use_file_log = tarvex::absolute_path_of(settings.use_file_log);
    if_logger_t* file_logger = nullptr;
    try {
      file_logger = create_file_logger();
    } catch (const std::exception& e) {
      replace_global_logger(new fd_logger_t);
      LOG_ERROR("Cannot create log file because of %s", e.what());
    }
    if (file_logger) {
      if (settings.use_console_log)
        chain_logger_t::add(file_logger);
      else
        replace_global_logger(file_logger);
    }
  }

  int level = log_level::info;
  if (parse_log_level(settings.verbosity.c_str(), &level)) {
    g_logger->set_level(level);
  } else {
    g_logger->set_level(log_level::info);
    LOG_ERROR("Bad verbosity value %s, set to INFO", settings.verbosity.c_str());
  }
}

if_logger_t* create_file_logger() {
  TRACE_FRAME();
  const boost::filesystem::path directory = boost::filesystem::path(settings.use_file_log).parent_path();
  if (!directory.empty()) boost::filesystem::create_directories(directory);
  std::unique_ptr<file_logger_t> logger(new file_logger_t);
  // A refused rotation text or a file that does not open is reported by the logger itself, which stays usable.
  logger->configure(settings.use_file_log.c_str(), settings.rotate.c_str());
  return logger.release();
}

void dump_settings() {
  TRACE_FRAME();
  LOG_DEBUG("Settings dump after processing command line");
  LOG_DEBUG("Log level:\t\t%s", settings.verbosity.c_str());
  LOG_DEBUG("Log rotate:\t%s", settings.rotate.c_str());
  LOG_DEBUG("Backtrace:\t\t%s", bool_text(settings.trace));
  LOG_DEBUG("Use file log:\t%s", bool_text(!settings.use_file_log.empty()));
  if (!settings.use_file_log.empty()) LOG_DEBUG("File log path:\t%s", settings.use_file_log.c_str());
  LOG_DEBUG("Use console log:\t%s", bool_text(settings.use_console_log));
  LOG_DEBUG("Requested command:\t%s", control_text(settings.control));
}
