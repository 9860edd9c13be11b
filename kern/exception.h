#pragma once

#include <cstdarg>
#include <exception>
#include <string>

#include "kern/text.h"
#include "kern/trace_frame.h"

// Common root of the family; never thrown or caught by this type.
struct _d_exception_t : std::exception {
  ~_d_exception_t() override = default;
};

// An exception object: throw site, reason and the call trace at its creation. Thrown only inside its shell.
class d_exception_t : public _d_exception_t {
 public:
  d_exception_t(const char* file, int line, const char* reason);
  ~d_exception_t() override;
  d_exception_t(const d_exception_t&) = delete;
  d_exception_t& operator=(const d_exception_t&) = delete;

  const char* what() const noexcept override;
  void set_reason(const char* fmt, ...) VELMOD_PRINTF(2, 3);
  void set_reason(const char* fmt, va_list args) VELMOD_PRINTF(2, 0);

  const char* file() const { return file_; }
  int line() const { return line_; }
  const char* reason() const { return reason_; }
  const trace_frame_t* trace() const { return trace_; }

 private:
  const char* file_;
  int line_;
  char* reason_ = nullptr;
  trace_frame_t* trace_ = nullptr;
};

// The thrown and caught object: composes the reason, then owns the exception. Copying transfers the exception.
class d_exception_t_shell_t : public std::exception {
 public:
  d_exception_t_shell_t() = default;
  explicit d_exception_t_shell_t(const char* fmt, ...) VELMOD_PRINTF(2, 3);
  d_exception_t_shell_t(d_exception_t_shell_t& other);
  d_exception_t_shell_t& operator=(const d_exception_t_shell_t&) = delete;
  ~d_exception_t_shell_t() override;

  const char* what() const noexcept override;
  d_exception_t_shell_t& attach(const char* file, int line);
  void commit();

  const std::string& text() const { return text_; }
  d_exception_t* exception() const { return exception_; }

 protected:
  void compose(const char* fmt, va_list args) { vformat_into(text_, fmt, args); }
  // Makes e the owned exception (deleting a different previous one) and commits the text into it.
  void adopt(d_exception_t* e);

 private:
  std::string text_;
  d_exception_t* exception_ = nullptr;
};

// Declares exception class X under BASE and its shell X_shell_t under BASE_shell_t.
#define DECLARE_D_EXCEPTION(X, BASE)                                 \
  class X : public BASE {                                            \
   public:                                                           \
    using BASE::BASE;                                                \
    ~X() override = default;                                         \
  };                                                                 \
  class X##_shell_t : public BASE##_shell_t {                        \
   public:                                                           \
    X##_shell_t() = default;                                         \
    explicit X##_shell_t(const char* fmt, ...) VELMOD_PRINTF(2, 3) { \
      va_list args;                                                  \
      va_start(args, fmt);                                           \
      compose(fmt, args);                                            \
      va_end(args);                                                  \
    }                                                                \
    X##_shell_t(X##_shell_t& other) : BASE##_shell_t(other) {}       \
    ~X##_shell_t() override = default;                               \
    X##_shell_t& attach(const char* file, int line) {                \
      adopt(new X(file, line, nullptr));                             \
      return *this;                                                  \
    }                                                                \
  }

// The throw protocol: compose, attach at this line, throw a transfer copy.
#define THROW_D_EXCEPTION(X, ...)                   \
  do {                                              \
    X##_shell_t velmod_throw_shell_(__VA_ARGS__);   \
    velmod_throw_shell_.attach(__FILE__, __LINE__); \
    throw velmod_throw_shell_;                      \
  } while (false)

DECLARE_D_EXCEPTION(BUG_exception, d_exception_t);
DECLARE_D_EXCEPTION(io_error_exception, d_exception_t);
DECLARE_D_EXCEPTION(open_io_error_exception, io_error_exception);
DECLARE_D_EXCEPTION(noent_exception, io_error_exception);
DECLARE_D_EXCEPTION(invalid_io_range_exception, io_error_exception);
DECLARE_D_EXCEPTION(quoted_format_exception, d_exception_t);
DECLARE_D_EXCEPTION(SEH_exception, d_exception_t);
DECLARE_D_EXCEPTION(sync_exception, d_exception_t);
DECLARE_D_EXCEPTION(library_load_exception, d_exception_t);
DECLARE_D_EXCEPTION(service_process_exception, d_exception_t);

#define THROW_BUG(...) THROW_D_EXCEPTION(BUG_exception, __VA_ARGS__)

// The qualified source name of e's most-derived class, or "RTTI corrupted".
std::string exception_class_name(const d_exception_t& e);

// One line "<class>: <reason>" at e's throw site, then its trace snapshot indented by two more blanks.
void print_exception_trace(const d_exception_t* e, int level, trace_print_callback_t callback, int indent);
