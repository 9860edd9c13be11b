#pragma once

#include <memory>
#include <string>

#include "kern/noncopyable.h"

// Copies of texts that stay where they are until their owner goes, so that a pointer handed to other threads never
// dangles. Each copy is one block of its own size: objects that exist once per connection keep one or two.
class stable_texts_t : private noncopyable_t {
 public:
  stable_texts_t() = default;

  // The copy's characters, terminated; valid for the life of this object. Not thread-safe.
  const char* add(const std::string& text);

 private:
  struct block_t;
  struct block_deleter_t {
    void operator()(block_t* block) const;
  };
  // A block is its link to the older one, followed by the text's characters.
  struct block_t {
    std::unique_ptr<block_t, block_deleter_t> older;
    char* text() { return reinterpret_cast<char*>(this + 1); }
  };

  std::unique_ptr<block_t, block_deleter_t> newest_;
};
