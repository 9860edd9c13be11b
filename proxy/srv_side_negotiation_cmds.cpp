// The negotiation steps the proxy relays as they are: nothing in them is the proxy's to read.

#include "io/proto/cmd_handler_base.h"
#include "proxy/srv_side_machine.h"
#include "proxy/srv_side_relay.h"

namespace srv_side {

// Relays one negotiation step unchanged: the body streams to the agent from the header on, and at
// the end the machine takes the event before the command goes out.
struct cmd_challenge_t : io::proto::cmd_handler_base<cmd_challenge_t, layer_t, 0> {
  static std::string name() { return "CHALLENGE"; }
  void on_begin() { stream_to_agent(*this, name()); }
  // While authorising, the event leaves the state as it is; from st_ready_init_t it leads to
  // st_ready_t, so the command goes out through the plain forwarder.
  void on_complete() { relay_after(*this, layer_t::ev_negotiation_cmd_t(), name()); }
  relayed_t relayed;
  ~cmd_challenge_t() override;
};
cmd_challenge_t::~cmd_challenge_t() = default;

struct cmd_signature_t : io::proto::cmd_handler_base<cmd_signature_t, layer_t, 0> {
  static std::string name() { return "SIGNATURE"; }
  void on_begin() { stream_to_agent(*this, name()); }
  void on_complete() { relay_after(*this, layer_t::ev_negotiation_cmd_t(), name()); }
  relayed_t relayed;
  ~cmd_signature_t() override;
};
cmd_signature_t::~cmd_signature_t() = default;

struct cmd_gotit_t : io::proto::cmd_handler_base<cmd_gotit_t, layer_t, 0> {
  static std::string name() { return "GOTIT"; }
  void on_begin() { stream_to_agent(*this, name()); }
  void on_complete() { relay_after(*this, layer_t::ev_negotiation_cmd_t(), name()); }
  // Set by on_begin; relay_after sends its finished stream, or the bare body when no stream was
  // made.
  relayed_t relayed;
  ~cmd_gotit_t() override;
};
cmd_gotit_t::~cmd_gotit_t() = default;

}  // namespace srv_side
