#include "kern/stable_texts.h"

#include <cstring>
#include <new>

void stable_texts_t::block_deleter_t::operator()(block_t* block) const {
  block->~block_t();
  ::operator delete(block);
}

const char* stable_texts_t::add(const std::string& text) {
  void* area = ::operator new(sizeof(block_t) + text.size() + 1);
  std::unique_ptr<block_t, block_deleter_t> block(new (area) block_t());
  std::memcpy(block->text(), text.c_str(), text.size() + 1);
  block->older = std::move(newest_);
  newest_ = std::move(block);
  return newest_->text();
}
