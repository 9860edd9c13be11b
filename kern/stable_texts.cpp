#include "kern/stable_texts.h"

#include <memory>
#include <utility>

struct stable_texts_t::chain_t {
  shared_text_t text;
  std::unique_ptr<chain_t> older;
};

namespace {

constexpr std::uintptr_t chain_bit = 1;

}  // namespace

stable_texts_t::~stable_texts_t() {
  if (held_ & chain_bit) {
    const std::unique_ptr<chain_t> chain(reinterpret_cast<chain_t*>(held_ & ~chain_bit));
  } else if (held_) {
    const shared_text_t only = shared_text_t::adopt(reinterpret_cast<const void*>(held_));
  }
}

const char* stable_texts_t::add(shared_text_t text) {
  const char* const characters = text.c_str();
  if (text.empty()) return characters;
  if (!held_) {
    held_ = reinterpret_cast<std::uintptr_t>(text.release());
    return characters;
  }
  // Every allocation first, so that a failed one leaves the texts held so far where they are.
  std::unique_ptr<chain_t> newest(new chain_t{std::move(text), nullptr});
  if (held_ & chain_bit) {
    newest->older.reset(reinterpret_cast<chain_t*>(held_ & ~chain_bit));
  } else {
    newest->older.reset(new chain_t{shared_text_t(), nullptr});
    newest->older->text = shared_text_t::adopt(reinterpret_cast<const void*>(held_));
  }
  held_ = reinterpret_cast<std::uintptr_t>(newest.release()) | chain_bit;
  return characters;
}
