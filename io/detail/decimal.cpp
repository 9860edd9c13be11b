/*
 * Raises the refusal of a decimal field as boost::bad_lexical_cast, from string to the field's
 * type.
 */
#include "io/detail/decimal.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/throw_exception.hpp>
#include <string>

namespace io::detail {

void throw_bad_decimal(const std::type_info& target) {
  boost::throw_exception(boost::bad_lexical_cast(typeid(std::string), target));
}

}  // namespace io::detail
