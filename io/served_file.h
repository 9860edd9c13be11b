#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/unique_fd.h"

namespace io {

// A file served as it lies on disk: its descriptor, for writers that send straight from the file, and a read-only
// mapping of the same inode, for everything that needs the bytes themselves. Opening it is blocking disk work; both
// are released together with the object.
class served_file : boost::noncopyable {
 public:
  // An empty file: nothing open and nothing mapped, since a mapping of 0 bytes cannot be made.
  served_file() = default;
  // Opens path read-only without following a symbolic link and maps it whole. Throws boost::system::system_error.
  explicit served_file(const std::string& path);
  ~served_file();

  bool is_open() const { return descriptor_.valid(); }
  int descriptor() const { return descriptor_.get(); }
  const char* const_data() const { return data_; }
  std::uint64_t size() const { return size_; }

 private:
  unique_fd descriptor_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace io
