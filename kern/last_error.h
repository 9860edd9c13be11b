#pragma once

#include <string>

// The calling thread's error values: the C errno and a "last error" code for calls that report their own error
// number. Whoever sets the code clears it once the failure text is built: a code left behind would name the cause
// of whatever fails next on the thread.
struct error_state_t {
  int errno_value = 0;
  unsigned long last_error = 0;

  static error_state_t capture();
  void restore() const;
};

void set_last_error_code(unsigned long code);
unsigned long get_last_error_code();

// The system's text for an errno value; safe on any thread.
std::string errno_text(int value);

// Text of both error values, changing neither; "No errors detected" when both are zero.
std::string get_last_error();

// Writes "<system message> (code=N)." for code into out (size bytes), or "Error N {n,last}" when it does not fit.
const char* format_system_message(char* out, int size, unsigned long code);
