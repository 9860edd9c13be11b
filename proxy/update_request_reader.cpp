/*
 * Splits an agent's update request body at single blanks into the revision, read by the decimal
 * parser, the list number, read by lexical_cast, and the mask, copied as it stands; any text after
 * the mask is never looked at.
 */
#include "proxy/update_request_reader.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <string>
#include <string_view>

#include "io/detail/decimal.h"

namespace cln_side {

update_request_body_t read_update_request_body(const std::vector<char>& body) {
  const char* const end = body.data() + body.size();
  const char* at = body.data();
  // The next field up to the next blank; empty once the body is used up.
  const auto next_field = [&]() {
    const char* blank = std::find(at, end, ' ');
    const std::string_view field(at, static_cast<std::size_t>(blank - at));
    // A last field has no blank after it, so the cursor stops at the end. For example, "12 3 101"
    // gives "12", then "3", then "101", and any further call gives an empty field.
    at = blank == end ? end : blank + 1;
    return field;
  };
  update_request_body_t request;
  request.revision = io::detail::parse_decimal<std::uint64_t>(next_field());
  request.list_number = boost::lexical_cast<std::int32_t>(next_field());
  const std::string_view mask = next_field();
  request.mask.assign(mask.begin(), mask.end());
  return request;
}

}  // namespace cln_side
