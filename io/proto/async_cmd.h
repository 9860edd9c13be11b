#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "io/request_queue.h"

namespace io {
namespace proto {

// A request the proxy itself sends on a link; its answer arrives later as a command of its own while the link goes
// on relaying. A state machine runs one at a time and tells it by done how it ended.
struct async_cmd {
  // The finished command that starts the operation.
  virtual request_queue make_request() = 0;
  virtual bool has_answer() = 0;
  virtual std::string answer_name() { return std::string(); }
  virtual std::string alt_answer_name() { return std::string(); }
  // Once, when the state that ran the command is left; ok is the flag the answer's handler set.
  virtual void done(bool ok) { static_cast<void>(ok); }
  virtual ~async_cmd() = default;

  // Set by the answer's handler when the operation completed.
  bool ok = false;
  std::int32_t spare_1 = 10;
  std::int32_t spare_2 = 10;
};

// An event or a state that carries one command.
struct async_cmd_holder_iface {
  virtual boost::shared_ptr<proto::async_cmd> async_cmd() const = 0;
  virtual ~async_cmd_holder_iface() = default;
};

// No active state holds a command, or it holds one of another kind.
struct no_async_cmd : std::bad_cast {
  const char* what() const noexcept override { return "bad cast"; }
};

// Calls done with the command's own flag. A failing done is logged and swallowed: the state is left all the same.
void finish_async_cmd(proto::async_cmd& cmd);

}  // namespace proto
}  // namespace io
