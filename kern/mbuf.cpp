/*
 * Keeps a heap block of capacity plus one bytes; append and grow enlarge it through reserve_for,
 * which copies the used bytes into each new block.
 */
#include "kern/mbuf.h"

#include <algorithm>
#include <cstring>

// Leaves other empty with null data, so its destructor deletes nothing.
mbuf_t::mbuf_t(mbuf_t&& other) noexcept : size(other.size), data(other.data), capacity(other.capacity) {
  other.size = 0;
  other.data = nullptr;
  other.capacity = 0;
}

mbuf_t::~mbuf_t() {
  delete[] data;
}

void mbuf_t::reserve_for(size_t needed) {
  if (needed <= capacity) return;
  // Doubling, in steps of at least 256 bytes, keeps repeated appends linear.
  size_t rounded = (needed + 255) / 256 * 256;
  // Example: capacity 256 and needed 300 round to 512, equal to the doubled capacity; from 0,
  // needing 10 gives 256.
  size_t new_capacity = std::max(capacity * 2, rounded);
  char* block = new char[new_capacity + 1];
  if (size) std::memcpy(block, data, size);
  delete[] data;
  data = block;
  capacity = new_capacity;
}

mbuf_t& mbuf_t::append(const lstr_t& bytes) {
  reserve_for(size + bytes.length);
  if (bytes.length) std::memcpy(data + size, bytes.data, bytes.length);
  size += bytes.length;
  return *this;
}

char* mbuf_t::grow(size_t new_size) {
  reserve_for(new_size);
  // Taken after reserve_for, because reallocation moves data.
  char* old_end = data + size;
  size = new_size;
  return old_end;
}

const char* mbuf_t::c_str() {
  if (!data) return "";
  // The spare byte past capacity holds the NUL even when size equals capacity.
  data[size] = '\0';
  return data;
}
