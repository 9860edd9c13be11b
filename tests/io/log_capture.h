#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kern/logger.h"

// Installs itself as the global logger for its lifetime and keeps every line written, from any thread.
class log_capture_t : public if_logger_t {
 public:
  explicit log_capture_t(int capture_level = log_level::debug3) : previous_(g_logger) {
    level = capture_level;
    g_logger = this;
  }
  ~log_capture_t() override { g_logger = previous_; }

  void write(const char* line) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.emplace_back(line);
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

  // Index of the first line that ends with text, or -1.
  int find_ending(const std::string& text) const {
    std::vector<std::string> all = lines();
    for (size_t i = 0; i < all.size(); ++i)
      if (ends_with(all[i], text)) return static_cast<int>(i);
    return -1;
  }

  static bool ends_with(const std::string& line, const std::string& text) {
    return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
  }

 private:
  if_logger_t* previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};
