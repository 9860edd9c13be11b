#pragma once

#include <cstddef>

namespace io {

// The most one read of a connection may take at the moment, asked before every read; something that counts what the
// reads hold (a budget of received bodies) keeps them small while it is spent.
class read_window_iface {
 public:
  virtual std::size_t read_window() const = 0;

 protected:
  ~read_window_iface() = default;
};

}  // namespace io
