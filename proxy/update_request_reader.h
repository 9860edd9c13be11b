#pragma once

#include <cstdint>
#include <vector>

#include "proxy/snf_update_reader.h"

namespace cln_side {

// The body of an agent's "ARQ_UPDATE": "<revision> <list number> <mask>", fields split at every single blank.
struct update_request_body_t {
  std::uint64_t revision = 0;
  std::int32_t list_number = 0;
  // One '1' or '0' per file of the list; empty when the body stops after the list number. Fields after it are
  // ignored.
  std::vector<char> mask;
};

// The longest body an honest agent sends: a revision of at most 20 digits, a list number of at most 11 characters,
// their blanks, and one mask character per file of the longest list the cache takes from the server. Generous by
// the slack left for the fields; a longer one is refused before it is read, so agents hold little of the budget.
constexpr std::uint64_t max_update_request_body = srv_side::max_listed_files + 64;

// Throws boost::bad_lexical_cast when the revision is not decimal digits only or the list number is no signed
// number, a missing or empty field included.
update_request_body_t read_update_request_body(const std::vector<char>& body);

}  // namespace cln_side
