#pragma once

#include <cstdint>
#include <string>

#include "proxy/cache_types.h"

// Names that come from the network become paths below the repository root. These checks keep every such path
// inside the root, and the stored-name form lets the scan at start read a file's name back from its leaf.
namespace cache {

// Each check gives an empty text when the name is acceptable, otherwise why it is not.

// One path component: not empty, not "." or "..", no "/", "\\" or NUL.
std::string check_list_name(const std::string& name);
// Components separated by "/", each a list name; not absolute.
std::string check_file_name(const std::string& name);
// 32 lower-case hexadecimal digits.
std::string check_md5_text(const std::string& md5);
// The name and the MD5 text together; the stored name, escapes included, and its download name must fit in one leaf.
std::string check_file_info(const file_info_t& info);

// "dir~rest~md5" for a name "dir/rest", "~name~md5" for a name without "/"; deeper names put a "~" for every "/".
// A "~" of the name itself is stored as a backslash and a "-" (names hold no backslash), so every leaf reads back to
// one name; a name without "~" is stored as it stands.
std::string stored_name(const file_info_t& info);
// The file name and MD5 text of a stored leaf name; false when the leaf is not in the stored form (a backslash without
// "-" after it among others) or names something the checks above refuse.
bool decode_stored_name(const std::string& leaf, std::string& name, std::string& md5);
// A revision directory's name: an unsigned decimal number without sign or leading zeros.
bool parse_revision(const std::string& text, std::uint64_t& revision);

}  // namespace cache
