#pragma once

#include <cstdint>
#include <vector>

namespace cln_side {

// The body of an agent's "ARQ_UPDATE": "<revision> <list number> <mask>", fields split at every single blank.
struct update_request_body_t {
  std::uint64_t revision = 0;
  std::int32_t list_number = 0;
  // One '1' or '0' per file of the list; empty when the body stops after the list number. Fields after it are
  // ignored.
  std::vector<char> mask;
};

// Throws boost::bad_lexical_cast when the revision is not decimal digits only or the list number is no signed
// number, a missing or empty field included.
update_request_body_t read_update_request_body(const std::vector<char>& body);

}  // namespace cln_side
