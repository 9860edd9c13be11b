#pragma once

// Empty base that forbids copying and assignment of its derived class.
class noncopyable_t {
 protected:
  noncopyable_t() = default;
  ~noncopyable_t() = default;

 public:
  noncopyable_t(const noncopyable_t&) = delete;
  noncopyable_t& operator=(const noncopyable_t&) = delete;
};
