/*
 * Escapes byte by byte into a new string, leaving printable bytes untouched.
 */
#include "kern/log_escape.h"

std::string log_escaped(const char* data, std::size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Only a lower bound: each escaped byte takes four characters.
  out.reserve(size);
  for (const char* p = data; p != data + size; ++p) {
    const unsigned char byte = static_cast<unsigned char>(*p);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      // High nibble, then low nibble: a newline byte 0x0A becomes \x0A.
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    } else {
      out += *p;
    }
  }
  return out;
}

std::string log_escaped(const std::string& text) {
  return log_escaped(text.data(), text.size());
}
