/*
 * Encodes arbitrary bytes as one token of printable characters and decodes it back. quote_string
 * walks the input, turning a CR LF or ", " pair into a single escape. Every other byte goes
 * through quote_byte, which emits a letter escape, the byte itself or %XX. dequote_string reverses
 * this. It throws quoted_format_exception, with the token shown escaped, when an escape is cut off
 * or is not a hex pair.
 */
#include "kern/quoting.h"

#include "kern/exception.h"
#include "kern/log_escape.h"
#include "kern/text.h"
#include "kern/trace_frame.h"

namespace {

const char upper_hex_digits[] = "0123456789ABCDEF";

void quote_byte(unsigned char byte, std::string& out) {
  switch (byte) {
    case '%':
      out += "%P";
      return;
    case ' ':
      out += "%S";
      return;
    case '\r':
      out += "%R";
      return;
    case '\n':
      out += "%N";
      return;
    case '\t':
      out += "%T";
      return;
    default:
      break;
  }
  // After the special cases, printable bytes pass unchanged; anything else, such as 0x7F, becomes
  // %7F.
  if (byte >= 0x21 && byte <= 0x7E) {
    out += static_cast<char>(byte);
    return;
  }
  out += '%';
  out += upper_hex_digits[byte >> 4];
  out += upper_hex_digits[byte & 0x0F];
}

// A malformed token as its failure text shows it: it comes from a peer and the text ends up in a log line.
std::string shown(const lstr_t& text) {
  return log_escaped(text.data, text.length);
}

}  // namespace

void quote_string(const char* data, size_t length, std::string& out) {
  // An empty input appends %Z, so the quoted token is never empty.
  if (length == 0) {
    out += "%Z";
    return;
  }
  out.reserve(out.size() + 2 * length);
  for (size_t i = 0; i < length; ++i) {
    // Pairs are tested before single bytes: "a, b\r\n" quotes as a%Mb%L, whereas "a,b\r" gives
    // a,b%R.
    if (i + 1 < length) {
      if (data[i] == '\r' && data[i + 1] == '\n') {
        out += "%L";
        ++i;
        continue;
      }
      if (data[i] == ',' && data[i + 1] == ' ') {
        out += "%M";
        ++i;
        continue;
      }
    }
    quote_byte(static_cast<unsigned char>(data[i]), out);
  }
}

std::string quoted(const char* data, size_t length) {
  std::string out;
  quote_string(data, length, out);
  return out;
}

std::string quoted(const std::string& text) {
  return quoted(text.data(), text.size());
}

std::string quoted(std::string& text) {
  return quoted(text.data(), text.size());
}

void dequote_string(lstr_t text, std::string& out) {
  TRACE_FRAME();
  out.clear();
  // %Z decodes to the empty text only as the whole token.
  if (text.length == 0 || (text.length == 2 && text.data[0] == '%' && text.data[1] == 'Z')) return;
  out.reserve(text.length);
  const char* const end = text.data + text.length;
  for (const char* p = text.data; p != end; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    if (++p == end) {
      THROW_D_EXCEPTION(quoted_format_exception, "single %% at end: \"%s\"", shown(text).c_str());
    }
    switch (*p) {
      case 'P':
        out += '%';
        continue;
      case 'S':
        out += ' ';
        continue;
      case 'R':
        out += '\r';
        continue;
      case 'N':
        out += '\n';
        continue;
      case 'T':
        out += '\t';
        continue;
      case 'L':
        out += "\r\n";
        continue;
      case 'M':
        out += ", ";
        continue;
      default:
        break;
    }
    // A hex escape needs two characters after the %.
    if (p + 1 == end) {
      THROW_D_EXCEPTION(quoted_format_exception, "single char after %%: \"%s\"", shown(text).c_str());
    }
    int high = hex_digit_value(p[0]);
    int low = hex_digit_value(p[1]);
    ++p;
    if (high < 0 || low < 0) {
      // The offset reported is just past the bad pair: for "%G1" it is 3.
      THROW_D_EXCEPTION(quoted_format_exception, "invalid quoted string \"%s\" at %lu", shown(text).c_str(),
                        static_cast<unsigned long>(p + 1 - text.data));
    }
    out += static_cast<char>(high * 16 + low);
  }
}
