/*
 * Text helpers: printf-style formatting into std::string, code-page conversion through iconv, host
 * name, process and thread ids, and hexadecimal digits. Every formatting entry point ends in
 * vformat_into, which tries a 1 KiB buffer, then sizes exactly from the length vsnprintf reports,
 * and puts a message into the output in place of throwing.
 */
#include "kern/text.h"

#include <iconv.h>
#include <langinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <exception>
#include <vector>

#include "kern/last_error.h"
#include "kern/trace_frame.h"

namespace {

constexpr size_t initial_format_size = 1024;
constexpr size_t max_format_size = 1048576;

// Formats into out sized to capacity; returns the full length, or -1 when the formatter failed.
int format_bounded(std::string& out, size_t capacity, const char* fmt, va_list args) {
  out.resize(capacity);
  // Each attempt formats from its own va_copy, so the caller's args stay usable for the next,
  // larger attempt.
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(&out[0], capacity, fmt, copy);
  va_end(copy);
  return length;
}

void discard_long_message(std::string& out, const char* fmt) {
  out = "Try to allocate more then 1Mb for text buffer, discard long message \"";
  out.append(fmt, std::min(std::char_traits<char>::length(fmt), max_format_size));
  out += '"';
}

}  // namespace

void vformat_into(std::string& out, const char* fmt, va_list args) {
  try {
    int length = format_bounded(out, initial_format_size, fmt, args);
    // A length equal to the buffer size means the last character gave way to the terminator, so
    // only a strictly smaller length fits.
    if (length >= 0 && static_cast<size_t>(length) < initial_format_size) {
      out.resize(length);
      return;
    }
    if (length < 0) {
      // The formatter gave no length: grow by doubling up to the bound.
      for (size_t size = initial_format_size * 2; size <= max_format_size; size *= 2) {
        length = format_bounded(out, size, fmt, args);
        if (length >= 0 && static_cast<size_t>(length) < size) {
          out.resize(length);
          return;
        }
      }
      discard_long_message(out, fmt);
      return;
    }
    // Example: a 5000-character result reports 5000, is formatted again into 5001 bytes and
    // resized to 5000; a result of 1048576 characters or more is replaced by the discard message.
    if (static_cast<size_t>(length) + 1 > max_format_size) {
      discard_long_message(out, fmt);
      return;
    }
    int final_length = format_bounded(out, length + 1, fmt, args);
    // A second pass that fails or reports a longer text than the first becomes an error message.
    if (final_length >= 0 && final_length <= length) {
      out.resize(final_length);
    } else {
      out = "vsnprintf failed because of " + get_last_error();
    }
  } catch (const std::exception& e) {
    // Exceptions from resizing the buffer land here and become the text.
    out = std::string("vsnprintf failed because of ") + e.what();
  }
}

void format_into(std::string& out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vformat_into(out, fmt, args);
  va_end(args);
}

std::string string_vprintf(const char* fmt, va_list args) {
  std::string out;
  vformat_into(out, fmt, args);
  return out;
}

std::string string_printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = string_vprintf(fmt, args);
  va_end(args);
  return out;
}

std::string u64_to_string(unsigned long long value) {
  return std::to_string(value);
}
std::string u32_to_string(unsigned int value) {
  return std::to_string(value);
}

namespace {

std::string code_page_name(unsigned code_page) {
  // Code page 0 takes the charset of the current locale; other numbers become "CP" names, and a
  // name iconv_open does not accept makes recode_string copy the input.
  if (code_page == 0) return nl_langinfo(CODESET);
  if (code_page == 65001) return "UTF-8";
  return "CP" + std::to_string(code_page);
}

}  // namespace

void recode_string(std::string& out, const std::string& in, unsigned from_code_page, unsigned to_code_page) {
  if (in.empty()) {
    out.clear();
    return;
  }
  iconv_t converter = iconv_open(code_page_name(to_code_page).c_str(), code_page_name(from_code_page).c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    out = in;
    return;
  }
  // Sixteen output bytes per input byte, sized once: a result that would not fit stops iconv with
  // input left over, and then the input is copied unchanged.
  std::vector<char> result(in.size() * 16);
  std::vector<char> input(in.begin(), in.end());
  char* in_ptr = input.data();
  size_t in_left = input.size();
  char* out_ptr = result.data();
  size_t out_left = result.size();
  size_t rc = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(converter);
  if (rc == static_cast<size_t>(-1) || in_left != 0) {
    out = in;
    return;
  }
  out.assign(result.data(), result.size() - out_left);
}

std::string get_computer_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the array is passed, so the zeroed last byte stays a terminator even for a
  // truncated name.
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  std::string result(name);
  for (char& c : result)
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  return result;
}

unsigned long get_process_id() {
  return static_cast<unsigned long>(getpid());
}
unsigned long get_thread_id() {
  return static_cast<unsigned long>(syscall(SYS_gettid));
}

void clear_string(std::string& text) {
  TRACE_FRAME();
  std::string().swap(text);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
