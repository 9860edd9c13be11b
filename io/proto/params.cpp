/*
 * Splits a header's parameter text into words at blanks and %-decodes each one, splits comma lists
 * into a set of members, and reads unsigned decimal fields strictly, refusing any value that does
 * not fit.
 */
#include "io/proto/params.h"

#include <cstdint>

#include "kern/lstr.h"
#include "kern/quoting.h"
#include "kern/trace_frame.h"

namespace io {
namespace proto {

std::vector<std::string> parse_params(const params_range& params) {
  TRACE_FRAME();
  std::vector<std::string> values;
  const char* p = params.begin();
  const char* const end = params.end();
  for (;;) {
    while (p != end && *p == ' ') ++p;
    if (p == end) break;
    const char* word = p;
    while (p != end && *p != ' ') ++p;
    values.push_back(dequote_param(params_range(word, p)));
  }
  return values;
}

std::string dequote_param(const params_range& word) {
  std::string value;
  dequote_string(lstr_t(word.size(), word.begin()), value);
  return value;
}

std::unordered_set<std::string> parse_filter_list(const std::string& list) {
  std::unordered_set<std::string> members;
  if (list.empty()) return members;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type comma = list.find(',', start);
    // A member ends at the next comma or at the list's end, so "a,,b" gives "a", "" and "b"; a
    // repeated member is kept once.
    members.insert(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return members;
}

bool parse_decimal_u64(const params_range& text, std::uint64_t& value) {
  if (text.empty()) return false;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before multiplying whenever result * 10 + digit would pass UINT64_MAX, so the result
    // never wraps.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

bool parse_decimal_u32(const params_range& text, std::uint32_t& value) {
  std::uint64_t wide;
  if (!parse_decimal_u64(text, wide) || wide > UINT32_MAX) return false;
  value = static_cast<std::uint32_t>(wide);
  return true;
}

}  // namespace proto
}  // namespace io
