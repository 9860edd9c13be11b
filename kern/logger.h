#pragma once

#include <cstdarg>
#include <string>

#include "kern/if_root.h"
#include "kern/log_mutex.h"
#include "kern/text.h"
#include "kern/xlocker.h"

namespace log_level {
constexpr int crit = 0;
constexpr int error = 1;
constexpr int warning = 2;
constexpr int notice = 3;
constexpr int info = 4;
constexpr int trace = 5;
constexpr int trace1 = 6;
constexpr int trace2 = 7;
constexpr int trace3 = 8;
constexpr int debug = 9;
constexpr int debug1 = 10;
constexpr int debug2 = 11;
constexpr int debug3 = 12;
}  // namespace log_level

// What a log line's prefix is made of; split out so a fixed clock and ids can be printed.
struct log_prefix_fields_t {
  int year, month, day, hour, minute, second, hundredths;
  const char* tag;
  unsigned long process_id;
  unsigned long thread_id;
  const char* thread_name;
};

std::string format_log_prefix(const log_prefix_fields_t& fields);

// A message is written when its level is at most the logger's level.
struct if_logger_t : virtual if_root_t {
  int level = log_level::info;

  virtual void vlog(int message_level, const char* fmt, va_list args) VELMOD_PRINTF(3, 0);
  virtual void set_level(int new_level) { level = new_level; }
  virtual int get_level() const { return level; }
  virtual bool is_enabled(int message_level) const { return message_level <= level; }
  virtual const char* level_tag(int message_level) const;
  virtual void format_line(int message_level, std::string& out, const char* fmt, va_list args) VELMOD_PRINTF(4, 0);
  virtual void write(const char* line) = 0;
  // True when this logger's lines reach standard error.
  virtual bool writes_to_stderr() const { return false; }
  // As vlog, but only into the sinks other than standard error: for a text the caller has written there itself.
  virtual void vlog_beside_stderr(int message_level, const char* fmt, va_list args) VELMOD_PRINTF(3, 0);

  std::string format_prefix(int message_level) const;

  void crit(const char* fmt, ...) VELMOD_PRINTF(2, 3);
  void error(const char* fmt, ...) VELMOD_PRINTF(2, 3);
  void warning(const char* fmt, ...) VELMOD_PRINTF(2, 3);
  void notice(const char* fmt, ...) VELMOD_PRINTF(2, 3);
  void info(const char* fmt, ...) VELMOD_PRINTF(2, 3);
  void trace(const char* fmt, ...) VELMOD_PRINTF(2, 3);
  void trace3(const char* fmt, ...) VELMOD_PRINTF(2, 3);
  void debug(const char* fmt, ...) VELMOD_PRINTF(2, 3);
  void debug1(const char* fmt, ...) VELMOD_PRINTF(2, 3);
  void debug3(const char* fmt, ...) VELMOD_PRINTF(2, 3);
  void log(int message_level, const char* fmt, ...) VELMOD_PRINTF(3, 4);
  void log_beside_stderr(int message_level, const char* fmt, ...) VELMOD_PRINTF(3, 4);
};

// Stores the level named by name (any case, "ALL" = 12); false leaves *level untouched.
bool parse_log_level(const char* name, int* level);

extern if_logger_t* g_logger;
extern log_mutex_t g_log_lock;

// The log-site convention: take the log lock, test the level, only then format.
#define VELMOD_LOG(message_level, ...)                                                  \
  do {                                                                                  \
    xlocker_t velmod_log_guard_(g_log_lock);                                            \
    if (g_logger->is_enabled(message_level)) g_logger->log(message_level, __VA_ARGS__); \
  } while (false)

#define LOG_CRIT(...) VELMOD_LOG(log_level::crit, __VA_ARGS__)
#define LOG_ERROR(...) VELMOD_LOG(log_level::error, __VA_ARGS__)
#define LOG_WARNING(...) VELMOD_LOG(log_level::warning, __VA_ARGS__)
#define LOG_NOTICE(...) VELMOD_LOG(log_level::notice, __VA_ARGS__)
#define LOG_INFO(...) VELMOD_LOG(log_level::info, __VA_ARGS__)
#define LOG_TRACE(...) VELMOD_LOG(log_level::trace, __VA_ARGS__)
#define LOG_TRACE3(...) VELMOD_LOG(log_level::trace3, __VA_ARGS__)
#define LOG_DEBUG(...) VELMOD_LOG(log_level::debug, __VA_ARGS__)
#define LOG_DEBUG1(...) VELMOD_LOG(log_level::debug1, __VA_ARGS__)
#define LOG_DEBUG3(...) VELMOD_LOG(log_level::debug3, __VA_ARGS__)
