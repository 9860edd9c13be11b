#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/statechart/null_exception_translator.hpp>
#include <boost/statechart/state_machine.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "io/proto/async_cmd.h"

namespace io {
namespace proto {

// A command that left the machine's hands: its state was left (done is due), or it was dropped unstarted.
struct retired_async_cmd {
  boost::shared_ptr<proto::async_cmd> cmd;
  bool call_done;
};
typedef std::vector<retired_async_cmd> retired_async_cmds;

// Calls done where due, then lets the commands go; for a caller that holds no lock.
inline void finish_async_cmds(retired_async_cmds&& retired) {
  for (retired_async_cmd& r : retired)
    if (r.call_done) finish_async_cmd(*r.cmd);
  retired.clear();
}

// A state machine that runs asynchronous commands. Whoever drives it under a lock processes events through
// process_event_holding: the commands an event retires come back to that caller, so their done and their
// destruction (code of the command's owner) run after the lock is let go. Retired outside of that, as when the
// machine is destroyed with a command running, a command is finished at once.
template <typename Machine, typename InitialState, typename Allocator = std::allocator<void>,
          typename ExceptionTranslator = boost::statechart::null_exception_translator>
class state_machine_with_async_cmds
    : public boost::statechart::state_machine<Machine, InitialState, Allocator, ExceptionTranslator> {
  typedef boost::statechart::state_machine<Machine, InitialState, Allocator, ExceptionTranslator> base_type;

 public:
  // The command held by the innermost active state that holds one, as T; empty when there is none or it is of
  // another kind.
  template <typename T>
  boost::shared_ptr<T> find_async_cmd() const {
    const async_cmd_holder_iface* holder = this->template state_cast<const async_cmd_holder_iface*>();
    return holder ? boost::dynamic_pointer_cast<T>(holder->async_cmd()) : boost::shared_ptr<T>();
  }

  // As find_async_cmd, for callers to whom a missing command is a failure: no_async_cmd then.
  template <typename T>
  boost::shared_ptr<T> get_async_cmd() const {
    boost::shared_ptr<T> cmd = find_async_cmd<T>();
    if (!cmd) throw no_async_cmd();
    return cmd;
  }

  retired_async_cmds process_event_holding(const typename base_type::event_base_type& event) {
    holding_ = true;
    // An exception leaves what was retired so far in retired_, finished by the next caller or the destructor.
    struct release_t {
      bool& holding;
      ~release_t() { holding = false; }
    } release{holding_};
    this->process_event(event);
    retired_async_cmds out;
    out.swap(retired_);
    return out;
  }

  // From inside the processing of an event: processed behind it, before process_event returns.
  void queue_event(const typename base_type::event_base_type& event) { this->post_event(event); }

  // By the states: a command leaves the machine.
  void retire(boost::shared_ptr<proto::async_cmd> cmd, bool call_done) {
    retired_.push_back(retired_async_cmd{std::move(cmd), call_done});
    if (!holding_) finish_async_cmds(std::move(retired_));
  }

 protected:
  state_machine_with_async_cmds() = default;
  // The states go first, while retire is still there for them.
  ~state_machine_with_async_cmds() override {
    this->terminate();
    finish_async_cmds(std::move(retired_));
  }

 private:
  bool holding_ = false;
  retired_async_cmds retired_;
};

}  // namespace proto
}  // namespace io
