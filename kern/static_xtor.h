#pragma once

namespace sys {

// Static registration: every class built from this template has exactly one registration object, constructed during
// static initialisation, which runs T::register_class(). The object is instantiated through touch(), a virtual
// function: a class that derives from this and has a key function (an out-of-line virtual destructor) emits its
// vtable, and with it the registration, in the translation unit of that function.
template <typename T, typename U>
class static_xtor {
 public:
  virtual ~static_xtor() = default;
  virtual void touch() { static_cast<void>(&registration_); }

 private:
  struct registration {
    registration() { U::register_class(); }
  };
  static registration registration_;
};

template <typename T, typename U>
typename static_xtor<T, U>::registration static_xtor<T, U>::registration_;

}  // namespace sys
