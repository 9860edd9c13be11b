#pragma once

#include <cstdint>

static_assert(sizeof(intptr_t) == sizeof(int64_t), "the pointer-sized word is the 64-bit word");

// The program's only way to change its shared words: every entry is one full-barrier operation on a naturally
// aligned word. Compare-and-swap and fetch entries return what the word held before the call; additions wrap.
struct atomic_ops_t {
  int32_t (*cas32)(int32_t* word, int32_t expected, int32_t desired);
  int32_t (*exchange32)(int32_t* word, int32_t value);
  int32_t (*fetch_add32)(int32_t* word, int32_t addend);
  bool (*add32_nonzero)(int32_t* word, int32_t addend);  // true when the sum is not zero
  intptr_t (*cas_ptr)(intptr_t* word, intptr_t expected, intptr_t desired);
  intptr_t (*exchange_ptr)(intptr_t* word, intptr_t value);
  int64_t (*fetch_add64)(int64_t* word, int64_t addend);
  bool (*add64_nonzero)(int64_t* word, int64_t addend);  // true when the sum is not zero
};

// Constant-initialised, so it is usable before any static object of the program is built.
extern const atomic_ops_t atomic_ops;

// The uses built from the table alone. The 32-bit ones go through cas32, the 64-bit ones through cas_ptr.

// Stores value and returns it.
int32_t atomic_set32(int32_t* word, int32_t value);
// Adds addend (wrapping) and returns the new value.
int32_t atomic_add32(int32_t* word, int32_t addend);

// Reads the word without changing it (a zero word is overwritten with zero).
int64_t atomic_read64(int64_t* word);
int64_t atomic_set64(int64_t* word, int64_t value);
int64_t atomic_add64(int64_t* word, int64_t addend);

inline uint64_t atomic_read64(uint64_t* word) {
  return atomic_read64(reinterpret_cast<int64_t*>(word));
}
inline uint64_t atomic_set64(uint64_t* word, uint64_t value) {
  return atomic_set64(reinterpret_cast<int64_t*>(word), static_cast<int64_t>(value));
}
inline uint64_t atomic_add64(uint64_t* word, uint64_t addend) {
  return atomic_add64(reinterpret_cast<int64_t*>(word), static_cast<int64_t>(addend));
}
