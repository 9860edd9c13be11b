/*
 * Keeps a per-thread chain of traced frames and prints it. A constructed frame links itself as the
 * thread's newest while tracing is on, and its destructor unlinks it, so frames must end in
 * reverse order of opening. snapshot_current deep-copies the chain into heap frames that own their
 * successor and never touch the thread's head. The printers walk from the newest frame through
 * previous.
 */
#include "kern/trace_frame.h"

#include <cstring>
#include <string>

bool exception_engine::on = false;

namespace {
// Newest open frame on this thread; null is the empty chain.
thread_local trace_frame_t* t_current_frame = nullptr;
}

trace_frame_t* exception_engine::current() {
  return t_current_frame;
}

// Null comes back as null. Only a backslash separates, so "a\b\c.cpp" gives "c.cpp" while a
// slash-separated path comes back whole.
const char* base_source_name(const char* file) {
  if (!file) return file;
  const char* last = std::strrchr(file, '\\');
  return last ? last + 1 : file;
}

trace_frame_t::trace_frame_t(const char* file_name, int line_number, const char* function_signature)
    : file(file_name), line(line_number), signature(function_signature), previous(nullptr), owns_previous(false) {
  // While off, previous stays null and the thread's head is left alone.
  if (!exception_engine::on) return;
  previous = t_current_frame;
  t_current_frame = this;
}

// Recurses once per older frame; the file and signature pointers are shared with the source, not
// duplicated.
trace_frame_t::trace_frame_t(copy_tag, const trace_frame_t& source)
    : file(source.file),
      line(source.line),
      signature(source.signature),
      previous(source.previous ? new trace_frame_t(copy_tag{}, *source.previous) : nullptr),
      owns_previous(true) {}

trace_frame_t::~trace_frame_t() {
  // Deleting the head of a snapshot deletes the whole copied chain recursively.
  if (owns_previous) {
    delete previous;
    return;
  }
  // A frame opened while tracing was still off restores its null link, which is the empty chain.
  if (exception_engine::on) t_current_frame = previous;
}

trace_frame_t* trace_frame_t::snapshot_current() {
  if (!exception_engine::on || !t_current_frame) return nullptr;
  return new trace_frame_t(copy_tag{}, *t_current_frame);
}

void print_trace_frames(const trace_frame_t* first, int level, trace_print_callback_t callback, int indent) {
  if (!exception_engine::on) return;
  if (!callback) callback = log_trace_line;
  const char* word = "at";
  // The newest frame reads "at" and every older one "by"; indent 2 gives "  at f()" then "  by
  // g()", and a negative indent counts as zero.
  for (const trace_frame_t* frame = first; frame; frame = frame->previous) {
    std::string text(indent > 0 ? indent : 0, ' ');
    text += word;
    text += ' ';
    text += frame->signature ? frame->signature : "(unnamed)";
    callback(level, text.c_str(), base_source_name(frame->file), frame->line);
    word = "by";
  }
}

void print_current_trace(int level, trace_print_callback_t callback, int indent) {
  if (!exception_engine::on) return;
  if (!callback) callback = log_trace_line;
  if (!t_current_frame) {
    callback(level, "Last message cought with no stack information", nullptr, 0);
    return;
  }
  callback(level, "Last message cought at following point", nullptr, 0);
  // The frames sit two spaces deeper than the heading line.
  print_trace_frames(t_current_frame, level, callback, indent + 2);
}
