/*
 * Keeps a per-thread last-error code beside errno and turns both into log text. capture and
 * restore save and put back the pair. get_last_error brackets its formatting with them, so the
 * caller's values survive it. format_system_message renders one code through the errno text table.
 */
#include "kern/last_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kern/trace_frame.h"

namespace {
thread_local unsigned long t_last_error = 0;
}  // namespace

std::string errno_text(int value) {
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  return strerror_r(value, buffer, sizeof buffer);
}

error_state_t error_state_t::capture() {
  return error_state_t{errno, t_last_error};
}

void error_state_t::restore() const {
  errno = errno_value;
  t_last_error = last_error;
}

void set_last_error_code(unsigned long code) {
  t_last_error = code;
}
unsigned long get_last_error_code() {
  return t_last_error;
}

const char* format_system_message(char* out, int size, unsigned long code) {
  if (size <= 0) return out;
  std::string message = errno_text(static_cast<int>(code));
  if (message.size() > 1 && message.back() == '.') message.pop_back();
  // The 32 spare bytes hold " (code=N)." with up to 20 digits; a 25-byte message needs a size of
  // at least 57, else the short form is written.
  if (static_cast<size_t>(size) >= message.size() + 32) {
    std::snprintf(out, size, "%s (code=%lu).", message.c_str(), code);
  } else {
    std::snprintf(out, size, "Error %lu {%zu,%lu}", code, message.size(), t_last_error);
  }
  return out;
}

std::string get_last_error() {
  TRACE_FRAME();
  error_state_t state = error_state_t::capture();
  std::string text;
  if (state.errno_value == 0 && state.last_error == 0) {
    text = "No errors detected";
  } else {
    if (state.last_error != 0) {
      char message[512];
      text = format_system_message(message, sizeof message, state.last_error);
    }
    if (state.errno_value != 0) {
      text += text.empty() ? "Runtime error is " : " and runtime error is ";
      text += errno_text(state.errno_value);
      char number[32];
      std::snprintf(number, sizeof number, " (errno=%d)", state.errno_value);
      text += number;
    }
  }
  // Formatting may overwrite errno, so both saved values are put back before returning.
  state.restore();
  return text;
}
