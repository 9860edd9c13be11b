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
  const std::uintptr_t held = held_.load(std::memory_order_relaxed);
  if (held & chain_bit) {
    const std::unique_ptr<chain_t> chain(reinterpret_cast<chain_t*>(held & ~chain_bit));
  } else if (held) {
    const shared_text_t only = shared_text_t::adopt(reinterpret_cast<const void*>(held));
  }
}

// Published with release, so that a reader on another thread sees the text, or the chain link, complete.
const char* stable_texts_t::add(shared_text_t text) {
  const char* const characters = text.c_str();
  if (text.empty()) return characters;
  const std::uintptr_t held = held_.load(std::memory_order_relaxed);
  if (!held) {
    held_.store(reinterpret_cast<std::uintptr_t>(text.release()), std::memory_order_release);
    return characters;
  }
  // Every allocation first, so that a failed one leaves the texts held so far where they are.
  std::unique_ptr<chain_t> newest(new chain_t{std::move(text), nullptr});
  if (held & chain_bit) {
    newest->older.reset(reinterpret_cast<chain_t*>(held & ~chain_bit));
  } else {
    newest->older.reset(new chain_t{shared_text_t(), nullptr});
    newest->older->text = shared_text_t::adopt(reinterpret_cast<const void*>(held));
  }
  held_.store(reinterpret_cast<std::uintptr_t>(newest.release()) | chain_bit, std::memory_order_release);
  return characters;
}

const char* stable_texts_t::newest(const char* none) const {
  const std::uintptr_t held = held_.load(std::memory_order_acquire);
  if (held & chain_bit) return reinterpret_cast<const chain_t*>(held & ~chain_bit)->text.c_str();
  return held ? shared_text_t::text_of(reinterpret_cast<const void*>(held)) : none;
}
