#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>

namespace io {

// A pipe for splice(2): both ends non-blocking and closed on exec, and both closed with it.
class splice_pipe : boost::noncopyable {
 public:
  // Throws boost::system::system_error when none can be made (the process is out of descriptors).
  splice_pipe();
  ~splice_pipe();

  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }
  // The most it holds; the system makes it smaller for a user who holds many pipes.
  std::size_t capacity() const { return capacity_; }

 private:
  int ends_[2];
  std::size_t capacity_;
};

}  // namespace io
