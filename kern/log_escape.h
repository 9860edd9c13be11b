#pragma once

#include <cstddef>
#include <string>

// Text from a peer or a file as it may go into a log line: bytes below 0x20 and 0x7F become "\xHH" (upper-case
// hexadecimal) and a backslash "\\", so one line stays one line, no control byte reaches a terminal, and a NUL
// shows instead of cutting the text short. Other bytes pass as they are.
std::string log_escaped(const char* data, std::size_t size);
std::string log_escaped(const std::string& text);
