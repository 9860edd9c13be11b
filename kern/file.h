#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kern/lstr.h"
#include "kern/mbuf.h"

// A path taken apart, and whether the file behind it exists. Set full_path, then split and query.
struct file_t {
  std::string name;       // last component
  std::string directory;  // everything before the last separator, empty without one
  std::string full_path;
  std::string extension;                    // without its dot
  size_t dot_position = std::string::npos;  // index of the extension's dot within name
  struct stat status {};
  bool status_failed = true;

  // Either "/" or "\" separates components: configured paths may come in Windows form.
  void split_full_path();
  // True when the file exists and its status could be read.
  bool stat();
};

// Length that stands for the whole file.
constexpr uint64_t whole_file = UINT64_MAX;

// Appends length bytes of the file from offset to buffer. Failures are io_error_exception_shell_t
// (noent_exception_shell_t for a missing file, invalid_io_range_exception_shell_t for a range outside the file).
void file2mbuf(mbuf_t& buffer, const char* name, uint64_t offset, uint64_t length);
void file2mbuf(mbuf_t& buffer, const lstr_t& name, uint64_t offset, uint64_t length);
mbuf_t file2mbuf(const lstr_t& name);

// The reading itself; lets out whatever it meets (file2mbuf maps memory and other failures into the family).
void file2mbuf_int(mbuf_t& buffer, const char* name, uint64_t offset, uint64_t length);
