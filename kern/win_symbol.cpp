/*
 * Resolves one library function lazily: the first call under lock_ opens the module and looks up
 * the symbol, and every later call reads the cached result.
 */
#include "kern/win_symbol.h"

#include <dlfcn.h>

#include "kern/exception.h"
#include "kern/xlocker.h"

win_symbol_base_t::win_symbol_base_t(const char* module_name, const char* function_name)
    : module_name_(module_name), function_name_(function_name) {}

win_symbol_base_t::~win_symbol_base_t() {
  // Closes the module only if the first use opened it.
  if (module_) dlclose(module_);
}

void win_symbol_base_t::load_once() {
  if (attempted_) return;
  // Set before dlopen, so a failed load is never retried.
  attempted_ = true;
  module_ = dlopen(module_name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_) function_ = dlsym(module_, function_name_.c_str());
}

void* win_symbol_base_t::address() {
  xlocker_t guard(lock_);
  load_once();
  return function_;
}

void* win_symbol_base_t::address_or_throw() {
  bool module_loaded;
  void* function;
  {
    xlocker_t guard(lock_);
    load_once();
    module_loaded = module_ != nullptr;
    function = function_;
  }
  // The result was copied under the lock, so the exception is raised after the guard is released;
  // a missing module is named before a missing function.
  if (function) return function;
  if (!module_loaded) THROW_D_EXCEPTION(library_load_exception, "module %s not loaded", module_name_.c_str());
  THROW_D_EXCEPTION(library_load_exception, "function %s not loaded", function_name_.c_str());
}
