#pragma once

#include <string>

#include "kern/critical_section.h"
#include "kern/logger.h"

// Writes lines to a descriptor (standard error by default), folding runs of one message into a repeat line.
struct fd_logger_t : if_logger_t {
  fd_logger_t();
  ~fd_logger_t() override;

  void set_fd(int new_fd);
  int get_fd() const { return fd; }
  void format_line(int message_level, std::string& out, const char* fmt, va_list args) override VELMOD_PRINTF(4, 0);
  void write(const char* line) override;
  bool writes_to_stderr() const override { return fd == 2; }
  // Writes the pending repeat line, if any; the caller holds the repeat lock or owns the logger alone.
  void flush_repeats();

 protected:
  int fd = -1;
  critical_section_t repeat_lock;

 private:
  std::string last_prefix;
  std::string last_message;
  unsigned repeat_count = 1;
};

// One write of at most the line limit; the result is ignored, logging never fails its caller.
void write_log_text(int fd, const char* text, size_t length);
