#include "io/proto/cmd_handler_base.h"
#include "proxy/srv_side_machine.h"
#include "proxy/srv_side_relay.h"

namespace srv_side {

// Every server command no handler is registered for passes as it came. Before authorisation it tells the machine
// that the negotiation is over without the proxy's part: both links go raw.
struct cmd_unknown_t : io::proto::cmd_handler_base<cmd_unknown_t, layer_t, 1> {
  void on_begin() { stream_to_agent(*this, name); }
  void on_complete() { relay_after(*this, layer_t::ev_non_negotiation_cmd_t(), name); }
  relayed_t relayed;
  ~cmd_unknown_t() override;
};
cmd_unknown_t::~cmd_unknown_t() = default;

}  // namespace srv_side
