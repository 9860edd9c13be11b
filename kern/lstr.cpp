/*
 * Compares, searches and splits non-owning byte views without copying; split_at's results point
 * into the caller's bytes.
 */
#include "kern/lstr.h"

#include <cctype>
#include <cstring>

// A null pointer gives an empty view with null data.
lstr_t::lstr_t(const char* text) : length(text ? std::strlen(text) : 0), data(text) {}

bool operator==(const lstr_t& a, const lstr_t& b) {
  if (a.length != b.length) return false;
  // Identical pointers or zero length settle equality before memcmp, so two empty views compare
  // equal even when one has null data.
  return a.data == b.data || a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0;
}

bool contains_nocase(const lstr_t& haystack, const lstr_t& needle) {
  if (haystack.length < needle.length) return false;
  if (haystack.data == needle.data || needle.length == 0) return true;
  // Tries each start position in turn; for haystack "xABc" and needle "ab" the match is found at
  // start 1.
  for (size_t start = 0; start + needle.length <= haystack.length; ++start) {
    size_t i = 0;
    while (i < needle.length && std::toupper(static_cast<unsigned char>(haystack.data[start + i])) ==
                                    std::toupper(static_cast<unsigned char>(needle.data[i])))
      ++i;
    if (i == needle.length) return true;
  }
  return false;
}

lstr_t split_at(lstr_t& rest, const lstr_t& separator, bool keep_when_missing) {
  // An empty separator, or one longer than rest, is treated as missing.
  if (separator.length > 0 && rest.length >= separator.length) {
    for (size_t at = 0; at + separator.length <= rest.length; ++at) {
      if (std::memcmp(rest.data + at, separator.data, separator.length) != 0) continue;
      lstr_t token(at, rest.data);
      // Example: rest "k=v" with separator "=" returns "k" and leaves rest "v"; the separator
      // belongs to neither.
      rest = lstr_t(rest.length - at - separator.length, rest.data + at + separator.length);
      return token;
    }
  }
  if (keep_when_missing) return lstr_t();
  lstr_t token = rest;
  // rest keeps a pointer to the end of the old bytes, so later splits see an empty view at that
  // position.
  rest = lstr_t(0, rest.data + rest.length);
  return token;
}
