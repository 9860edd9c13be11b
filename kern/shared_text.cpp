#include "kern/shared_text.h"

#include <cstring>
#include <new>
#include <utility>

shared_text_t::shared_text_t(const std::string& text) {
  void* area = ::operator new(sizeof(block_t) + text.size() + 1);
  block_ = new (area) block_t();
  std::memcpy(block_->text(), text.c_str(), text.size() + 1);
}

shared_text_t::shared_text_t(const shared_text_t& other) noexcept : block_(other.block_) {
  // A new holder needs no ordering: the one it copies from keeps the block alive meanwhile.
  if (block_) block_->holders.fetch_add(1, std::memory_order_relaxed);
}

shared_text_t& shared_text_t::operator=(shared_text_t other) noexcept {
  std::swap(block_, other.block_);
  return *this;
}

shared_text_t::~shared_text_t() {
  // The last holder frees the block after every other holder's reads of it.
  if (block_ && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~block_t();
    ::operator delete(block_);
  }
}

const void* shared_text_t::release() noexcept {
  return std::exchange(block_, nullptr);
}

const char* shared_text_t::text_of(const void* held) noexcept {
  return static_cast<block_t*>(const_cast<void*>(held))->text();
}

shared_text_t shared_text_t::adopt(const void* held) noexcept {
  shared_text_t text;
  text.block_ = static_cast<block_t*>(const_cast<void*>(held));
  return text;
}
