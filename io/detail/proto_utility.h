#pragma once

// The clauses of a server spec and the property tables that apply them to the descriptor being built.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace io::detail {

// One "key(value)" clause; both point into the spec text, so a clause list lives only during the parse.
struct spec_clause_t {
  std::string_view key;
  std::string_view value;
};

using spec_clause_list = std::vector<spec_clause_t>;

// One property of a family: its key and the setter bound to the object being built.
struct property_t {
  const char* key;
  std::function<void(const std::string&)> setter;
};

using property_table = std::vector<property_t>;

// Every clause in text order through the first row with its exact key; a key the table lacks is refused.
void apply_properties(const spec_clause_list& clauses, const property_table& properties);

}  // namespace io::detail
