#pragma once

#include <cstddef>
#include <string>

#include "kern/lstr.h"

// %-quoting of protocol parameters: any bytes become one token of bytes 0x21..0x7E and back.
// "%T" tab, "%N" LF, "%R" CR, "%L" CR LF, "%S" blank, "%M" ", ", "%P" "%", "%Z" the empty text as the whole token,
// "%XX" (upper-case hexadecimal) any other byte outside 0x21..0x7E.

// Appends the quoted form of the bytes; out keeps what it held.
void quote_string(const char* data, size_t length, std::string& out);
std::string quoted(const char* data, size_t length);
std::string quoted(const std::string& text);
// Argument lookup also finds std::quoted, whose overload for a modifiable string would outrank the one above.
std::string quoted(std::string& text);

// Replaces out with the decoded bytes; a malformed token throws quoted_format_exception, leaving in out what was
// decoded before the fault.
void dequote_string(lstr_t text, std::string& out);
