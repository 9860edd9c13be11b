#pragma once

// Per-thread chain of the traced functions that are running, copied into every exception while tracing is on.
struct trace_frame_t {
  // As given; the printers show its base name.
  const char* file;
  int line;
  const char* signature;
  trace_frame_t* previous;
  bool owns_previous;

  trace_frame_t(const char* file, int line, const char* signature);
  ~trace_frame_t();
  trace_frame_t(const trace_frame_t&) = delete;
  trace_frame_t& operator=(const trace_frame_t&) = delete;

  // A copy of the calling thread's chain (owned by the caller), or null when tracing is off or no frame is open.
  static trace_frame_t* snapshot_current();

 private:
  struct copy_tag {};
  trace_frame_t(copy_tag, const trace_frame_t& source);
};

// Process-wide switch, set once at start before other threads run.
struct exception_engine {
  static bool on;
  static trace_frame_t* current();
};

// The part of a source name after its last backslash.
const char* base_source_name(const char* file);

using trace_print_callback_t = void (*)(int level, const char* text, const char* file, int line);

// Logs one trace line at level; the printers' default callback.
void log_trace_line(int level, const char* text, const char* file, int line);

void print_trace_frames(const trace_frame_t* first, int level, trace_print_callback_t callback, int indent);
void print_current_trace(int level, trace_print_callback_t callback, int indent);

#define TRACE_FRAME_JOIN2(a, b) a##b
#define TRACE_FRAME_JOIN(a, b) TRACE_FRAME_JOIN2(a, b)
// Opens a frame for the enclosing function; the first statement of a traced function.
#define TRACE_FRAME() trace_frame_t TRACE_FRAME_JOIN(trace_frame_, __LINE__)(__FILE__, __LINE__, __PRETTY_FUNCTION__)
