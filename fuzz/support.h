#pragma once

// What every fuzz target shares: a reader that takes the target's options from the front of an input, and a
// scratch directory.

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// The input, taken from the front: option bytes first, then texts.
class input_reader {
 public:
  input_reader(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // 0 once the input is used up, so that every input, however short, picks some option.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  // Up to the next line feed, which is dropped; the whole rest when there is none.
  std::string_view line() {
    const std::size_t end = rest_.find('\n');
    const std::string_view taken = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return taken;
  }
  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A fresh directory under base, removed with everything in it when the object goes.
class scratch_dir {
 public:
  explicit scratch_dir(const boost::filesystem::path& base);
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const boost::filesystem::path& path() const { return path_; }

 private:
  boost::filesystem::path path_;
};

// A file system in memory where the machine has one (/dev/shm), else the temporary directory: a target that
// touches files thousands of times a second is not held up by a disk.
boost::filesystem::path memory_backed_dir();

// A broken expectation of the target about the code under test: reported like any sanitizer finding.
[[noreturn]] void fail(const char* what);

}  // namespace fuzz
