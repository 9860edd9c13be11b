#pragma once

#include "kern/if_root.h"
#include "kern/lstr.h"

// A message digest fed in pieces: reset, update any number of times, finish, then read the result.
struct if_hash_t : virtual if_root_t {
  virtual void reset() = 0;
  // Ignored once finished.
  virtual void update(const lstr_t& bytes) = 0;
  // Does nothing when already finished.
  virtual void finish() = 0;
  // Raw digest bytes; all zero before finish.
  virtual const unsigned char* digest() const = 0;
  // Lower-case hexadecimal digest; empty before finish.
  virtual const char* hex_digest() const = 0;
};
