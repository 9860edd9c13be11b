#include "kern/chain_logger.h"

#include "kern/exception.h"
#include "kern/trace_frame.h"

void chain_logger_t::add(if_logger_t* logger) {
  TRACE_FRAME();
  xlocker_t guard(g_log_lock);
  g_logger = new chain_logger_t(logger, g_logger == logger ? nullptr : g_logger);
}

chain_logger_t::chain_logger_t(if_logger_t* first_logger, if_logger_t* second_logger)
    : first(first_logger), second(second_logger) {}

chain_logger_t::~chain_logger_t() {
  delete first;
  delete second;
}

void chain_logger_t::vlog(int message_level, const char* fmt, va_list args) {
  // Each child consumes its own copy: a va_list cannot be walked twice.
  if (first) {
    va_list copy;
    va_copy(copy, args);
    first->vlog(message_level, fmt, copy);
    va_end(copy);
  }
  if (second) {
    va_list copy;
    va_copy(copy, args);
    second->vlog(message_level, fmt, copy);
    va_end(copy);
  }
}

void chain_logger_t::set_level(int new_level) {
  level = new_level;
  if (first) first->set_level(new_level);
  if (second) second->set_level(new_level);
}

bool chain_logger_t::is_enabled(int message_level) const {
  return (first && first->is_enabled(message_level)) || (second && second->is_enabled(message_level));
}

void chain_logger_t::write(const char*) {
  TRACE_FRAME();
  THROW_BUG("chain_logger_t::write( const char* ) called");
}
