#pragma once

// Cutting address texts and clauses: every occurrence of a separator cuts, so a field the text does not reach and
// a field between two adjacent separators are both empty.

#include <cstddef>
#include <string_view>

namespace io::detail {

// Field number index (from 0) of text cut at every separator.
std::string_view text_field(std::string_view text, char separator, std::size_t index);

// Blanks (0x20) only: tabs and other white space stay.
std::string_view trim_blanks(std::string_view text);

}  // namespace io::detail
