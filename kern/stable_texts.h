#pragma once

#include <atomic>
#include <cstdint>

#include "kern/noncopyable.h"
#include "kern/shared_text.h"

// Texts that stay where they are until their owner goes, so that a pointer handed to other threads never dangles.
// It keeps a reference to each text's own block, not a copy, and holds a single text in one pointer with nothing more
// on the heap: objects that exist once per connection keep one or two.
class stable_texts_t : private noncopyable_t {
 public:
  stable_texts_t() = default;
  ~stable_texts_t();

  // The text's characters ("" for an empty one), valid for the life of this object. One thread at a time.
  const char* add(shared_text_t text);
  // Any thread, also while another adds: the last non-empty text added, or none before the first.
  const char* newest(const char* none) const;

 private:
  // Made only for a second text: the newest text and the link to the older ones.
  struct chain_t;

  // Null; the one text's block, as shared_text_t::release gives it; or, with the low bit set, the newest link of a
  // chain. Both come from the heap, so the bit is free.
  std::atomic<std::uintptr_t> held_{0};
};
