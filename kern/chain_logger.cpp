/*
 * Passes every log call to two child loggers in turn, first then second, and skips a null child.
 * The level queries are true when either child would take the message. add wraps the current
 * global logger under g_log_lock, and from then on the chain owns both loggers and deletes them
 * with itself.
 */
#include "kern/chain_logger.h"

#include "kern/exception.h"
#include "kern/trace_frame.h"

void chain_logger_t::add(if_logger_t* logger) {
  TRACE_FRAME();
  xlocker_t guard(g_log_lock);
  // When the logger added is already the global one, the second slot stays null, so the chain
  // never holds the same logger twice or deletes it twice.
  g_logger = new chain_logger_t(logger, g_logger == logger ? nullptr : g_logger);
}

chain_logger_t::chain_logger_t(if_logger_t* first_logger, if_logger_t* second_logger)
    : first(first_logger), second(second_logger) {}

chain_logger_t::~chain_logger_t() {
  delete first;
  delete second;
}

namespace {

// Each child consumes its own copy: a va_list cannot be walked twice.
void to_child(if_logger_t* child, void (if_logger_t::*member)(int, const char*, va_list), int message_level,
              const char* fmt, va_list args) VELMOD_PRINTF(4, 0);
void to_child(if_logger_t* child, void (if_logger_t::*member)(int, const char*, va_list), int message_level,
              const char* fmt, va_list args) {
  if (!child) return;
  va_list copy;
  va_copy(copy, args);
  (child->*member)(message_level, fmt, copy);
  va_end(copy);
}

}  // namespace

void chain_logger_t::vlog(int message_level, const char* fmt, va_list args) {
  to_child(first, &if_logger_t::vlog, message_level, fmt, args);
  to_child(second, &if_logger_t::vlog, message_level, fmt, args);
}

void chain_logger_t::vlog_beside_stderr(int message_level, const char* fmt, va_list args) {
  to_child(first, &if_logger_t::vlog_beside_stderr, message_level, fmt, args);
  to_child(second, &if_logger_t::vlog_beside_stderr, message_level, fmt, args);
}

bool chain_logger_t::writes_to_stderr() const {
  return (first && first->writes_to_stderr()) || (second && second->writes_to_stderr());
}

void chain_logger_t::set_level(int new_level) {
  // The chain keeps the level in its own field as well as handing it to each child.
  level = new_level;
  if (first) first->set_level(new_level);
  if (second) second->set_level(new_level);
}

bool chain_logger_t::is_enabled(int message_level) const {
  return (first && first->is_enabled(message_level)) || (second && second->is_enabled(message_level));
}

void chain_logger_t::write(const char*) {
  TRACE_FRAME();
  // Formatting and writing lines is left to the children, so a raw line reaching the chain throws
  // as a bug.
  THROW_BUG("chain_logger_t::write( const char* ) called");
}
