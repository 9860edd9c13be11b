#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <memory>

#include "io/pipe_page_allowance.h"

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

  // To at least capacity bytes, with the pages it adds taken from allowance and given back when the pipe closes;
  // whether it did. A pipe the system refused once stays as it is; the allowance may have room later.
  bool grow(std::size_t capacity, const std::shared_ptr<pipe_page_allowance>& allowance);
  bool grown() const { return grown_pages_ > 0; }

 private:
  int ends_[2];
  std::size_t capacity_;
  std::shared_ptr<pipe_page_allowance> allowance_;
  std::size_t grown_pages_ = 0;
  bool growth_refused_ = false;
};

}  // namespace io
