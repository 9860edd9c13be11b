/*
 * Cuts address texts into fields and trims blanks from clause parts, both returning views into the
 * given text.
 */
#include "io/detail/text_fields.h"

namespace io::detail {

std::string_view text_field(std::string_view text, char separator, std::size_t index) {
  std::size_t begin = 0;
  for (; index > 0; --index) {
    std::size_t cut = text.find(separator, begin);
    // With fewer separators than the index, "a:b" at index 2 gives an empty field.
    if (cut == std::string_view::npos) return {};
    begin = cut + 1;
  }
  std::size_t end = text.find(separator, begin);
  return text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

std::string_view trim_blanks(std::string_view text) {
  std::size_t begin = text.find_first_not_of(' ');
  // A text of blanks only trims to empty.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

}  // namespace io::detail
