#pragma once

#include <boost/mpl/list.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/statechart/state.hpp>
#include <utility>

#include "io/proto/async_cmd.h"

namespace io {
namespace proto {

// The state that holds a command while it runs. It is entered only by a reaction to an event that carries one
// (event_with_async_cmd) and takes the command from it; when it is left, or the machine ends with it active, the
// command goes to the machine's retire with done due (see state_machine_with_async_cmds).
template <typename State, typename Context, typename InnerInitial = boost::mpl::list<>>
class state_with_async_cmd : public boost::statechart::state<State, Context, InnerInitial>,
                             public async_cmd_holder_iface {
  typedef boost::statechart::state<State, Context, InnerInitial> base_type;

 public:
  typedef typename base_type::my_context my_context;

  explicit state_with_async_cmd(my_context context)
      : base_type(context), cmd(dynamic_cast<const async_cmd_holder_iface&>(*this->triggering_event()).async_cmd()) {}

  ~state_with_async_cmd() override { this->outermost_context().retire(std::move(cmd), true); }

  boost::shared_ptr<proto::async_cmd> async_cmd() const override { return cmd; }

  // Never empty while the state exists.
  boost::shared_ptr<proto::async_cmd> cmd;
};

}  // namespace proto
}  // namespace io
