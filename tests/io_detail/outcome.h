#pragma once

// What a parse gave, as one comparable text: the endpoint texts, or which error with which text.

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <functional>
#include <string>
#include <typeinfo>

#include "io/detail/spec_parse_error.h"

namespace io_detail_test {

constexpr char bad_number[] = "bad number";

// "error: <text>" for the grammar's own refusals, bad_number for a refused number field.
inline std::string outcome_of(const std::function<std::string()>& parse) {
  try {
    return parse();
  } catch (io::spec_parse_error_shell_t& e) {
    if (!dynamic_cast<io::spec_parse_error*>(e.exception())) return "error without its exception object";
    return std::string("error: ") + e.what();
  } catch (boost::bad_lexical_cast& e) {
    if (std::string(e.what()) != "bad lexical cast: source type value could not be interpreted as target") {
      return std::string("unexpected cast text: ") + e.what();
    }
    return bad_number;
  }
}

}  // namespace io_detail_test
