#pragma once

// Unsigned number fields of the address texts: decimal digits only. No sign, no blank, no empty text, and the value
// must fit the field: a plain conversion would read "-1" as the largest value of the type.

#include <cstddef>
#include <limits>
#include <string_view>
#include <type_traits>
#include <typeinfo>

namespace io::detail {

// The refusal is the boost::bad_lexical_cast these fields have always raised, so callers see one kind of error.
[[noreturn]] void throw_bad_decimal(const std::type_info& target);

template <typename T>
T parse_decimal(std::string_view text) {
  static_assert(std::is_unsigned<T>::value, "decimal fields are unsigned");
  if (text.empty()) throw_bad_decimal(typeid(T));
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw_bad_decimal(typeid(T));
    auto digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) throw_bad_decimal(typeid(T));
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace io::detail
