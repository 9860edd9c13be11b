#pragma once

#include <boost/optional.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "io/proto/params_range.h"

namespace io {
namespace proto {

// The handler of one received command, from its header line to its end.
class cmd_handler_iface {
 public:
  // The header line is complete; params lies in the text layer's header buffer until complete has returned.
  virtual void begin(std::uint32_t seq, const std::string& name, boost::optional<std::uint64_t> body_size,
                     const params_range& params) = 0;
  // After every chunk of body bytes.
  virtual void progress(std::uint64_t body_length, std::uint64_t received) = 0;
  // The whole command is in; body may be taken.
  virtual void complete(std::vector<char>& body) = 0;
  virtual ~cmd_handler_iface() = default;
};

}  // namespace proto
}  // namespace io
