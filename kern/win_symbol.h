#pragma once

#include <string>

#include "kern/critical_section.h"
#include "kern/noncopyable.h"

// The untyped part of a run-time loaded function: the library and the symbol are looked up on first use, once,
// and every later use hands out the same answer, so a missing library is never searched for again.
class win_symbol_base_t : private noncopyable_t {
 public:
  win_symbol_base_t(const char* module_name, const char* function_name);
  ~win_symbol_base_t();

  const std::string& module_name() const { return module_name_; }
  const std::string& function_name() const { return function_name_; }

 protected:
  // Null when the library or the function is missing.
  void* address();
  // Throws library_load_exception naming the module or the function that is missing.
  void* address_or_throw();

 private:
  // Loads on the first call; the caller holds lock_.
  void load_once();

  const std::string module_name_;
  const std::string function_name_;
  // Guards the three fields below: the first use loads while later ones wait and read.
  critical_section_t lock_;
  void* module_ = nullptr;
  void* function_ = nullptr;
  bool attempted_ = false;
};

// A system function of signature F loaded from a library at run time; the caller calls the pointer itself.
template <typename F>
class win_symbol : public win_symbol_base_t {
 public:
  using pointer = F*;

  using win_symbol_base_t::win_symbol_base_t;

  pointer get() { return reinterpret_cast<pointer>(address()); }
  bool available() { return get() != nullptr; }
  pointer get_or_throw() { return reinterpret_cast<pointer>(address_or_throw()); }
};
