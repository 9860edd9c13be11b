#include <string>
#include <vector>

#include "io/proto/cmd_handler_base.h"
#include "io/proto/params.h"
#include "proxy/protocol_announcement.h"
#include "proxy/proxy_connection.h"
#include "proxy/srv_side_machine.h"
#include "proxy/srv_side_relay.h"

namespace srv_side {

// The server's versions and filter list: the connection keeps the lower version and the filters both ends offer;
// the command itself reaches the agent unchanged.
struct cmd_protocol_t : io::proto::cmd_handler_base<cmd_protocol_t, layer_t, 0> {
  static std::string name() { return "PROTOCOL"; }

  void on_complete() {
    const std::vector<std::string> decoded = io::proto::parse_params(params);
    // A version that is no whole decimal number ends the link through the conversion's exception.
    if (const boost::shared_ptr<proxy_connection_t> connection = layer->owner())
      note_protocol_announcement(*connection, decoded);
    relay_after(*this, layer_t::ev_negotiation_cmd_t(), name());
  }
  ~cmd_protocol_t() override;
};
cmd_protocol_t::~cmd_protocol_t() = default;

}  // namespace srv_side
