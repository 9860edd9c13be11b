/*
 * Writes log lines to a descriptor and folds repeats: format_line compares each message with the
 * last one under repeat_lock, counts a repeat instead of returning a line, and before the next
 * different message writes a repeat line that starts with the prefix of the last repeat.
 */
#include "kern/fd_logger.h"

#include <unistd.h>

#include <cstring>

namespace {
constexpr size_t max_line_bytes = 0x7FFFFF;
}

void write_log_text(int fd, const char* text, size_t length) {
  if (fd == -1 || length == 0) return;
  if (length > max_line_bytes) length = max_line_bytes;
  ssize_t ignored = ::write(fd, text, length);
  (void)ignored;
}

fd_logger_t::fd_logger_t() {
  set_fd(2);
}

fd_logger_t::~fd_logger_t() {
  flush_repeats();
}

void fd_logger_t::set_fd(int new_fd) {
  fd = new_fd;
}

void fd_logger_t::write(const char* line) {
  write_log_text(fd, line, std::strlen(line));
}

void fd_logger_t::format_line(int message_level, std::string& out, const char* fmt, va_list args) {
  std::string prefix = format_prefix(message_level);
  std::string message;
  vformat_into(message, fmt, args);
  xlocker_t guard(repeat_lock);
  if (message == last_message) {
    last_prefix.swap(prefix);
    ++repeat_count;
    return;
  }
  out = prefix;
  out += message;
  out += '\n';
  flush_repeats();
  last_prefix.swap(prefix);
  last_message.swap(message);
}

void fd_logger_t::flush_repeats() {
  // A count of 1 means no repeat. Three identical messages in a row write the first once and, at
  // the next different message or the destructor, "Last message repeated 3 times".
  if (repeat_count != 1) {
    last_prefix += "[Logger] Last message repeated ";
    last_prefix += u32_to_string(repeat_count);
    last_prefix += " times\n";
    write_log_text(fd, last_prefix.data(), last_prefix.size());
  }
  repeat_count = 1;
  last_prefix.clear();
  last_message.clear();
}
