/*
 * Implements the exception family. A d_exception_t keeps its throw site, a heap copy of its reason
 * and the trace snapshot taken when it is made; the thrown shell first gathers the formatted text,
 * attach makes the exception for the throw site, and commit moves the text into it. Copying a
 * shell hands the exception to the copy, so only the holder deletes it.
 */
#include "kern/exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace {

char* heap_copy(const char* text) {
  size_t length = std::strlen(text);
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);
  return copy;
}

constexpr const char* set_reason_failed = "d_exception_t::set_reason failed because of exception";

}  // namespace

d_exception_t::d_exception_t(const char* file, int line, const char* reason)
    : file_(base_source_name(file)), line_(line), trace_(trace_frame_t::snapshot_current()) {
  if (reason) reason_ = heap_copy(reason);
}

d_exception_t::~d_exception_t() {
  delete[] reason_;
  delete trace_;
}

const char* d_exception_t::what() const noexcept {
  return reason_ ? reason_ : "NO REASON";
}

void d_exception_t::set_reason(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  set_reason(fmt, args);
  va_end(args);
}

void d_exception_t::set_reason(const char* fmt, va_list args) {
  // The old reason is freed and nulled first, so no freed pointer stays behind if a copy below
  // throws.
  delete[] reason_;
  reason_ = nullptr;
  try {
    reason_ = heap_copy(string_vprintf(fmt, args).c_str());
  } catch (...) {
    // A failure while formatting, such as running out of memory, leaves a fixed text instead of no
    // reason.
    reason_ = heap_copy(set_reason_failed);
  }
}

d_exception_t_shell_t::d_exception_t_shell_t(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  compose(fmt, args);
  va_end(args);
}

d_exception_t_shell_t::d_exception_t_shell_t(d_exception_t_shell_t& other)
    : std::exception(other), text_(other.text_), exception_(other.exception_) {
  // The source gives up the exception, so the copy made by throw owns it and the local shell
  // deletes nothing; the source's what then reports a cloned shell.
  other.exception_ = nullptr;
}

d_exception_t_shell_t::~d_exception_t_shell_t() {
  delete exception_;
}

const char* d_exception_t_shell_t::what() const noexcept {
  return exception_ ? exception_->what() : "NOTHING: I am cloned shell.";
}

d_exception_t_shell_t& d_exception_t_shell_t::attach(const char* file, int line) {
  adopt(new d_exception_t(file, line, nullptr));
  return *this;
}

void d_exception_t_shell_t::adopt(d_exception_t* e) {
  // Adopting the pointer already held must not delete it.
  if (exception_ != e) delete exception_;
  exception_ = e;
  commit();
}

void d_exception_t_shell_t::commit() {
  if (exception_) exception_->set_reason("%s", text_.c_str());
  clear_string(text_);
}

std::string exception_class_name(const d_exception_t& e) {
  const char* mangled = typeid(e).name();
  if (!mangled) return "RTTI corrupted";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  if (status != 0 || !demangled) return "RTTI corrupted";
  return demangled.get();
}

void print_exception_trace(const d_exception_t* e, int level, trace_print_callback_t callback, int indent) {
  if (!e) return;
  if (!callback) callback = log_trace_line;
  std::string line(indent > 0 ? indent : 0, ' ');
  line += exception_class_name(*e);
  line += ": ";
  line += e->reason() ? e->reason() : "(no reason)";
  callback(level, line.c_str(), e->file(), e->line());
  if (exception_engine::on) print_trace_frames(e->trace(), level, callback, indent + 2);
}
