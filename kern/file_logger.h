#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kern/fd_logger.h"
#include "kern/rwlock.h"
#include "kern/timestamp.h"
#include "kern/xlocker.h"

// A descriptor logger on a log file that is rotated at a size limit. Rotated files are numbered before the
// extension (1 is the newest) and, when asked, gzip-compressed on a background thread.
struct file_logger_t : fd_logger_t {
  file_logger_t();
  // Waits for a running compression: it uses this logger's file and lock.
  ~file_logger_t() override;

  // rotation: "NONE" (any case) or empty, else "<count>[p|z],<size>[k|m|g]". False when the text is refused or
  // the file cannot be opened; the logger stays usable and retries the open on a later line.
  bool configure(const char* name, const char* rotation);

  void format_line(int message_level, std::string& out, const char* fmt, va_list args) override VELMOD_PRINTF(4, 0);
  void write(const char* line) override;

  const std::string& get_file_name() const { return file_name; }
  const std::string& get_limit_text() const { return limit_text; }
  int64_t get_size_limit() const { return size_limit; }
  uint32_t get_file_count() const { return file_count; }
  bool get_compress_rotated() const { return compress_rotated; }

 private:
  using guard_ptr = std::shared_ptr<xlocker_t>;

  // The caller holds descriptor_lock exclusively (or owns the logger alone).
  bool read_rotation(const std::string& text);
  bool open(bool reopen, std::string* messages);
  bool open_file(bool reopen, bool truncate, std::string* messages);
  void close_file();
  void rotate();
  void shift_rotated_files();
  void start_compression(guard_ptr guard);
  void compress(guard_ptr guard, const std::string& source, const std::string& target);
  void compress_file(const std::string& source, const std::string& target);
  // The caller holds descriptor_lock in either mode.
  bool rename_file(const std::string& from, const std::string& to, std::string* messages);
  bool over_size_limit() const;
  void format_log_line(std::string& out, int message_level, const char* fmt, ...) VELMOD_PRINTF(4, 5);
  // Appends the report to messages when given, else writes it straight to the open file.
  void report(std::string* messages, const char* fmt, ...) VELMOD_PRINTF(3, 4);
  void vreport(std::string* messages, const char* fmt, va_list args) VELMOD_PRINTF(3, 0);
  // For the compression thread, which holds no lock of its own on the descriptor.
  void report_from_worker(const char* fmt, ...) VELMOD_PRINTF(2, 3);

  // Held by a rotation and then by the compression it starts, so rotations never overlap a compression.
  rwlock_t rotation_lock;
  // Lines and reports hold it shared while they use fd; closing and reopening the file hold it exclusively.
  rwlock_t descriptor_lock{rwlock_preference_t::writers_first};
  timestamp_t next_open_time;
  std::string file_name;
  std::string limit_text;
  int64_t size_limit = 0xA00000;
  uint32_t file_count = 10;
  bool compress_rotated = true;
};

// The path with ".<number>" before the extension of its last component, and ".dz" appended when compressed.
std::string rotated_name(const std::string& path, unsigned number, bool compressed);
