/*
 * Applies parsed spec clauses to an object through a table of key-and-setter rows.
 */
#include "io/detail/proto_utility.h"

#include <algorithm>

#include "io/detail/spec_parse_error.h"

namespace io::detail {

void apply_properties(const spec_clause_list& clauses, const property_table& properties) {
  for (const spec_clause_t& clause : clauses) {
    auto row = std::find_if(properties.begin(), properties.end(),
                            [&](const property_t& property) { return clause.key == property.key; });
    // Clauses before an unknown key have already run their setters when this throws.
    if (row == properties.end()) {
      THROW_D_EXCEPTION(io::spec_parse_error, "unknown property %s in server spec", std::string(clause.key).c_str());
    }
    row->setter(std::string(clause.value));
  }
}

}  // namespace io::detail
