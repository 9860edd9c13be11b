/*
 * Turns printf-style messages into timestamped log lines for if_logger_t subclasses. Every entry
 * point packs its variadic arguments and goes through vlog. vlog drops messages above the logger's
 * level, has format_line build the prefix plus the message, and hands the finished line to the
 * subclass's write. The prefix is gathered from the local clock, the level's three-letter tag, the
 * process and thread ids and the thread's name. format_log_prefix prints it from plain fields, so
 * fixed values can be printed too. parse_log_level maps level names, in any case, to the level
 * numbers.
 */
#include "kern/logger.h"

#include <strings.h>

#include "kern/thread_name.h"
#include "kern/timestamp.h"

namespace {

// Indexed by level number, so the order must follow log_level from crit (0) to debug3 (12); each
// tag is three characters to fill the %3s column of the prefix.
const char* const level_tags[] = {"FTL", "ERR", "wrn", "ntc", "inf", "tr0", "tr1",
                                  "tr2", "tr3", "db0", "db1", "db2", "db3"};

}  // namespace

std::string format_log_prefix(const log_prefix_fields_t& f) {
  char thread_id[32];
  // The id is formatted on its own so it is at least three hex digits wide yet never cut: 0x1a
  // prints as 01a, 0x12345 as 12345.
  std::snprintf(thread_id, sizeof thread_id, "%03lx", f.thread_id);
  std::string out;
  format_into(out, "%04d%02d%02d.%02d%02d%02d.%02d %3s [%5lu %s] %-6s ", f.year, f.month, f.day, f.hour, f.minute,
              f.second, f.hundredths, f.tag, f.process_id, thread_id, f.thread_name);
  return out;
}

std::string if_logger_t::format_prefix(int message_level) const {
  timestamp_t local = to_local_time(timestamp_t::now());
  civil_date_t date = civil_date(local);
  time_of_day_t time = time_of_day(local);
  // Hundredths come from milliseconds by integer division, so 457 ms prints as 45.
  log_prefix_fields_t fields{date.year,
                             date.month,
                             date.day,
                             time.hour,
                             time.minute,
                             time.second,
                             time.millisecond / 10,
                             level_tag(message_level),
                             get_process_id(),
                             get_thread_id(),
                             current_thread_name()};
  return format_log_prefix(fields);
}

const char* if_logger_t::level_tag(int message_level) const {
  // Levels outside 0..12 print as "unk" rather than reading past the tag table.
  if (message_level < 0 || message_level > log_level::debug3) return "unk";
  return level_tags[message_level];
}

void if_logger_t::vlog(int message_level, const char* fmt, va_list args) {
  // The level is tested here as well because log() and the per-level members can be called without
  // the VELMOD_LOG test.
  if (message_level > level) return;
  std::string line;
  format_line(message_level, line, fmt, args);
  write(line.c_str());
}

void if_logger_t::format_line(int message_level, std::string& out, const char* fmt, va_list args) {
  // Assignment, not append: whatever out held is replaced by the prefix.
  out = format_prefix(message_level);
  std::string message;
  vformat_into(message, fmt, args);
  out += message;
}

#define VELMOD_LOGGER_MEMBER(member, member_level) \
  void if_logger_t::member(const char* fmt, ...) { \
    va_list args;                                  \
    va_start(args, fmt);                           \
    vlog(member_level, fmt, args);                 \
    va_end(args);                                  \
  }

// Each expansion defines one variadic member that forwards to vlog at a fixed level; levels
// without a member of their own go through log().
VELMOD_LOGGER_MEMBER(crit, log_level::crit)
VELMOD_LOGGER_MEMBER(error, log_level::error)
VELMOD_LOGGER_MEMBER(warning, log_level::warning)
VELMOD_LOGGER_MEMBER(notice, log_level::notice)
VELMOD_LOGGER_MEMBER(info, log_level::info)
VELMOD_LOGGER_MEMBER(trace, log_level::trace)
VELMOD_LOGGER_MEMBER(trace3, log_level::trace3)
VELMOD_LOGGER_MEMBER(debug, log_level::debug)
VELMOD_LOGGER_MEMBER(debug1, log_level::debug1)
VELMOD_LOGGER_MEMBER(debug3, log_level::debug3)

void if_logger_t::log(int message_level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vlog(message_level, fmt, args);
  va_end(args);
}

void if_logger_t::vlog_beside_stderr(int message_level, const char* fmt, va_list args) {
  // When this logger itself writes to standard error, the whole line is dropped, since the caller
  // already wrote the text there.
  if (!writes_to_stderr()) vlog(message_level, fmt, args);
}

void if_logger_t::log_beside_stderr(int message_level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vlog_beside_stderr(message_level, fmt, args);
  va_end(args);
}

bool parse_log_level(const char* name, int* level) {
  static const struct {
    const char* name;
    int level;
  } names[] = {{"ALL", 12},   {"DEBUG3", 12}, {"DEBUG2", 11}, {"DEBUG1", 10}, {"DEBUG", 9},
               {"TRACE3", 8}, {"TRACE2", 7},  {"TRACE1", 6},  {"TRACE", 5},   {"INFO", 4},
               {"NOTICE", 3}, {"WARNING", 2}, {"ERROR", 1},   {"CRIT", 0}};
  // A null name fails without touching *level; matching uses strcasecmp, so "debug" and "Debug"
  // both give 9.
  if (!name) return false;
  for (const auto& entry : names) {
    if (strcasecmp(name, entry.name) == 0) {
      *level = entry.level;
      return true;
    }
  }
  return false;
}
