#pragma once

#include <cstddef>

// Non-owning view of bytes; not necessarily NUL-terminated.
struct lstr_t {
  size_t length = 0;
  const char* data = nullptr;

  lstr_t() = default;
  lstr_t(size_t len, const char* bytes) : length(len), data(bytes) {}
  lstr_t(const char* text);  // NOLINT: views of C strings are everywhere
};

bool operator==(const lstr_t& a, const lstr_t& b);
inline bool operator!=(const lstr_t& a, const lstr_t& b) {
  return !(a == b);
}

// Whether needle occurs in haystack, comparing upper-cased bytes.
bool contains_nocase(const lstr_t& haystack, const lstr_t& needle);

// Cuts the token before separator off rest. When separator is missing: with keep_when_missing the token is
// empty and rest stays; without it the token is all of rest and rest becomes empty at its end.
lstr_t split_at(lstr_t& rest, const lstr_t& separator, bool keep_when_missing);
