#include <cstdint>
#include <string>
#include <vector>

#include "io/detail/decimal.h"
#include "io/proto/cmd_builder.h"
#include "io/proto/cmd_handler_base.h"
#include "io/proto/params.h"
#include "io/proto/text_protocol_error.h"
#include "proxy/proxy_connection.h"
#include "proxy/srv_side_machine.h"

namespace srv_side {

// The server's answer to an agent's "GETCONFIG": its request key (second parameter) finds the sequence number that
// request came with on the agent link, which becomes the first parameter. It reaches the agent without a body.
struct cmd_config_t : io::proto::cmd_handler_base<cmd_config_t, layer_t, 0> {
  static std::string name() { return "CONFIG"; }

  void on_complete() {
    const boost::shared_ptr<proxy_connection_t> connection = layer->owner();
    // The agent link is gone with the connection: nothing to renumber or send.
    if (!connection) {
      layer->process_event(layer_t::ev_non_negotiation_cmd_t());
      return;
    }
    const std::vector<std::string> decoded = io::proto::parse_params(params);
    // Without a key the answer matches no request; the link goes on.
    if (decoded.size() < 2) THROW_D_EXCEPTION(io::proto::text_protocol_error, "CONFIG without request key");
    // A key that is not decimal digits only ends the link through the conversion's exception.
    const std::uint32_t key = io::detail::parse_decimal<std::uint32_t>(decoded[1]);
    io::proto::cmd_builder_t config("CONFIG", false);
    // -1 when no request with this key is open.
    config.param(std::to_string(connection->take_pending_request(key)));
    for (std::size_t i = 1; i < decoded.size(); ++i) config.param(decoded[i]);
    const layer_t::forward_kind kind = layer->process_event(layer_t::ev_non_negotiation_cmd_t());
    io::request_queue command = config.finish();
    // Before authorisation it ends the negotiation: the agent link turns raw behind it, as the server link did.
    if (layer_t::switches_raw(kind))
      connection->forward_last_framed_to_client(std::move(command));
    else
      connection->forward_built_to_client(std::move(command));
  }
  ~cmd_config_t() override;
};
cmd_config_t::~cmd_config_t() = default;

}  // namespace srv_side
