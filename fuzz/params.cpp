// The parameter text of a command header: its %-quoted words, the comma-separated filter lists and the unsigned
// decimal fields.

#include "io/proto/params.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "kern/exception.h"
#include "kern/quoting.h"

namespace {

using io::proto::params_range;

void check_params(const params_range& text) {
  std::vector<std::string> values;
  try {
    values = io::proto::parse_params(text);
  } catch (const quoted_format_exception_shell_t&) {
    return;
  }
  // Each value is one whole parameter: quoted and joined by blanks again, they read back the same.
  std::string joined;
  for (const std::string& value : values) {
    if (!joined.empty()) joined += ' ';
    joined += quoted(value);
  }
  if (io::proto::parse_params(params_range(joined.data(), joined.data() + joined.size())) != values)
    fuzz::fail("parameters quoted and joined again read back differently");
}

void check_filter_list(const std::string& text) {
  const auto members = io::proto::parse_filter_list(text);
  if (text.empty() != members.empty()) fuzz::fail("a filter list is empty exactly when its text is");
  for (const std::string& member : members) {
    if (member.find(',') != std::string::npos) fuzz::fail("a filter list member holds a comma");
    if (text.find(member) == std::string::npos) fuzz::fail("a filter list member is not part of the text");
  }
}

// The canonical digits of a decimal field: without leading zeros, "0" for zero.
std::string canonical_digits(const params_range& text) {
  std::string digits(text.begin(), text.end());
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

void check_decimals(const params_range& text) {
  constexpr std::uint64_t untouched = 0x5a5a5a5a5a5a5a5a;
  std::uint64_t wide = untouched;
  const bool wide_ok = io::proto::parse_decimal_u64(text, wide);
  if (!wide_ok && wide != untouched) fuzz::fail("a refused decimal field changed the value");
  if (wide_ok && std::to_string(wide) != canonical_digits(text)) fuzz::fail("a decimal field read a wrong value");

  std::uint32_t narrow = 0x5a5a5a5a;
  const bool narrow_ok = io::proto::parse_decimal_u32(text, narrow);
  if (narrow_ok != (wide_ok && wide <= UINT32_MAX)) fuzz::fail("32-bit and 64-bit decimal fields disagree");
  if (narrow_ok && narrow != wide) fuzz::fail("a 32-bit decimal field read a wrong value");
  if (!narrow_ok && narrow != 0x5a5a5a5a) fuzz::fail("a refused 32-bit decimal field changed the value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The ranges point into the fuzzer's own buffer of exactly this size, so that any read past it is caught.
  const char* text = reinterpret_cast<const char*>(data);
  const params_range range(text, text + size);
  check_params(range);
  check_filter_list(std::string(text, size));
  check_decimals(range);
  return 0;
}
