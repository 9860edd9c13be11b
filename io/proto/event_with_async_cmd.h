#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/statechart/event.hpp>
#include <memory>
#include <utility>

#include "io/proto/async_cmd.h"

namespace io {
namespace proto {

// The event that starts a command. A copy the machine keeps (deferral) shares the same command.
template <typename Event, typename Allocator = std::allocator<void>>
struct event_with_async_cmd : boost::statechart::event<Event, Allocator>, async_cmd_holder_iface {
  explicit event_with_async_cmd(boost::shared_ptr<proto::async_cmd> held) : cmd(std::move(held)) {}

  boost::shared_ptr<proto::async_cmd> async_cmd() const override { return cmd; }

  boost::shared_ptr<proto::async_cmd> cmd;
};

}  // namespace proto
}  // namespace io
