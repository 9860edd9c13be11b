#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// An immutable text that several owners hold at once, possibly on different threads: one block holds its count of
// holders and the characters, and a handle is one pointer, so a text every connection keeps costs a single small
// block however many places name it. An empty handle holds no block and reads as "".
class shared_text_t {
 public:
  shared_text_t() noexcept = default;
  explicit shared_text_t(const std::string& text);
  shared_text_t(const shared_text_t& other) noexcept;
  shared_text_t(shared_text_t&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  shared_text_t& operator=(shared_text_t other) noexcept;
  ~shared_text_t();

  // Valid while this handle, or any copy of it, holds the block.
  const char* c_str() const { return block_ ? block_->text() : ""; }
  bool empty() const { return block_ == nullptr; }

  // For a holder that keeps the block behind a pointer of its own (kern/stable_texts.h): release hands the
  // reference over, adopt takes one back from a pointer release returned.
  [[nodiscard]] const void* release() noexcept;
  [[nodiscard]] static shared_text_t adopt(const void* held) noexcept;
  // The characters of a block such a holder keeps, read without taking a reference.
  static const char* text_of(const void* held) noexcept;

 private:
  // The count first: four bytes, so that an address text with its port still fits the smallest heap block.
  struct block_t {
    std::atomic<std::uint32_t> holders{1};
    char* text() { return reinterpret_cast<char*>(this + 1); }
  };

  block_t* block_ = nullptr;
};
