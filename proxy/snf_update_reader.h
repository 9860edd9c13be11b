#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proxy/cache_types.h"

namespace srv_side {

// What the body of the server's "SNF_UPDATE" announces: lines ending in a line feed, the revision, the list number,
// then one file a line as "<size> <MD5> <name>".
struct snf_update_body_t {
  std::uint64_t revision = 0;
  std::int32_t list_number = 0;
  std::vector<cache::file_info_t> files;
};

// Drops one final line feed from body in place (the body is relayed without it), then reads it. Each line after the
// second gives one file, even an empty line: a size that is not decimal digits only leaves the file at size 0 with
// no MD5 and no name, a missing MD5 leaves it without MD5 and name; the name is the rest of the line without white
// space at either end. Throws boost::bad_lexical_cast when the revision is not decimal digits only or the list number
// is no signed number, a missing line included ("\r" before a line feed is part of its line).
// A list of more than max_listed_files lines is refused with a text_protocol_error: an announcement of empty lines
// would otherwise cost far more memory than its body.
snf_update_body_t read_snf_update_body(std::vector<char>& body);

constexpr std::size_t max_listed_files = 1u << 18;

}  // namespace srv_side
