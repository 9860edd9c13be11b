#pragma once

#include "kern/logger.h"

// Two loggers at once (log file and console); owns both.
struct chain_logger_t : if_logger_t {
  // Makes {logger, current g_logger} the global logger.
  static void add(if_logger_t* logger);

  chain_logger_t(if_logger_t* first_logger, if_logger_t* second_logger);
  ~chain_logger_t() override;
  chain_logger_t(const chain_logger_t&) = delete;
  chain_logger_t& operator=(const chain_logger_t&) = delete;

  void vlog(int message_level, const char* fmt, va_list args) override VELMOD_PRINTF(3, 0);
  void set_level(int new_level) override;
  bool is_enabled(int message_level) const override;
  void write(const char* line) override;
  bool writes_to_stderr() const override;
  void vlog_beside_stderr(int message_level, const char* fmt, va_list args) override VELMOD_PRINTF(3, 0);

  if_logger_t* first;
  if_logger_t* second;
};
