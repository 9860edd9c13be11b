#pragma once

#include <cstddef>

#include "kern/if_root.h"
#include "kern/lstr.h"

// Growable byte buffer for whole files and message bodies; callers read size and data directly.
struct mbuf_t : virtual if_root_t {
  size_t size = 0;
  char* data = nullptr;  // capacity + 1 bytes, the extra one for the NUL of c_str
  size_t capacity = 0;

  mbuf_t() = default;
  mbuf_t(const mbuf_t&) = delete;
  mbuf_t& operator=(const mbuf_t&) = delete;
  // Hands the bytes over, so a filled buffer can be returned by value.
  mbuf_t(mbuf_t&& other) noexcept;
  ~mbuf_t() override;

  mbuf_t& append(const lstr_t& bytes);
  // Sets size to new_size and returns the old end, where the caller writes the new bytes.
  char* grow(size_t new_size);
  const char* c_str();

 private:
  void reserve_for(size_t needed);
};
