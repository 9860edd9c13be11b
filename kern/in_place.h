#pragma once

#include <cstddef>
#include <new>
#include <utility>

// An object held inside its owner instead of behind a pointer of its own, while the owner's header sees only a
// declaration of its type: one heap block less per owner. Size and Align are stated where the slot is declared; the
// constructor, which the type's full definition must see, checks them.
template <typename T, std::size_t Size, std::size_t Align = alignof(std::max_align_t)>
class in_place {
 public:
  template <typename... Args>
  explicit in_place(Args&&... args) {
    static_assert(sizeof(T) <= Size, "in_place: the slot is too small for the type");
    static_assert(Align % alignof(T) == 0, "in_place: the slot is aligned less than the type");
    new (storage_) T(std::forward<Args>(args)...);
  }
  ~in_place() { get()->~T(); }
  in_place(const in_place&) = delete;
  in_place& operator=(const in_place&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }

 private:
  alignas(Align) unsigned char storage_[Size];
};
