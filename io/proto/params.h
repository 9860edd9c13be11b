#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "io/proto/params_range.h"

namespace io {
namespace proto {

// The parameters in order, each decoded; an empty text has none. A malformed %-escape throws
// quoted_format_exception.
std::vector<std::string> parse_params(const params_range& params);

// One %-quoted parameter word, decoded; a malformed %-escape throws quoted_format_exception.
std::string dequote_param(const params_range& word);

// The members of a comma-separated list, each kept exactly as written (blanks and empty members included).
std::unordered_set<std::string> parse_filter_list(const std::string& list);

// Unsigned protocol fields: a whole text of decimal digits only (no sign, no blank) whose value fits; false otherwise,
// value untouched.
bool parse_decimal_u64(const params_range& text, std::uint64_t& value);
bool parse_decimal_u32(const params_range& text, std::uint32_t& value);

}  // namespace proto
}  // namespace io
