#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kern/fd_logger.h"
#include "kern/logger.h"

// Installs a descriptor logger on a temporary file as g_logger for the scope, and reads back its lines.
class captured_log_t {
 public:
  explicit captured_log_t(int level = log_level::debug3) : file_(std::tmpfile()), previous_(g_logger) {
    logger_ = new fd_logger_t;
    logger_->set_fd(fileno(file_));
    logger_->set_level(level);
    g_logger = logger_;
  }
  ~captured_log_t() {
    g_logger = previous_;
    delete logger_;
    std::fclose(file_);
  }
  captured_log_t(const captured_log_t&) = delete;
  captured_log_t& operator=(const captured_log_t&) = delete;

  fd_logger_t& logger() { return *logger_; }

  // Every line written so far, the line feed removed.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::string text = contents();
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      result.push_back(text.substr(start, end - start));
    return result;
  }

  // The lines with their prefix cut off.
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const std::string& line : lines()) result.push_back(message_of(line));
    return result;
  }

  // The prefix ends with the thread name, padded to six characters, and one blank.
  static std::string message_of(const std::string& line) {
    size_t close = line.find("] ");
    if (close == std::string::npos) return line;
    size_t start = close + 2;
    size_t name_end = line.find(' ', start);
    size_t field_end = std::max(start + 6, name_end);
    return field_end + 1 <= line.size() ? line.substr(field_end + 1) : "";
  }

  bool contains(const std::string& needle) const { return contents().find(needle) != std::string::npos; }

  std::string contents() const {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
      ssize_t n = pread(fileno(file_), buffer, sizeof buffer, offset);
      if (n <= 0) break;
      text.append(buffer, n);
      offset += n;
    }
    return text;
  }

 private:
  std::FILE* file_;
  if_logger_t* previous_;
  fd_logger_t* logger_;
};
