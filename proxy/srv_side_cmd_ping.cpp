#include <cstdint>
#include <string>
#include <vector>

#include "io/proto/cmd_builder.h"
#include "io/proto/cmd_handler_base.h"
#include "io/proto/params.h"
#include "kern/timestamp.h"
#include "proxy/proxy_connection.h"
#include "proxy/srv_side_layer.h"

namespace srv_side {

// The server's keep-alive is the proxy's to answer: the agent has its own from the proxy.
struct cmd_ping_t : io::proto::cmd_handler_base<cmd_ping_t, layer_t, 0> {
  static std::string name() { return "PING"; }

  void on_complete() {
    const boost::shared_ptr<proxy_connection_t> connection = layer->owner();
    if (!connection) return;
    io::proto::cmd_builder_t pong("PONG", false);
    const std::vector<std::string> decoded = io::proto::parse_params(params);
    if (!decoded.empty()) pong.param(decoded[0]);
    // Peers before 2.4 take no time in the answer.
    if (connection->version_at_least(2, 4)) pong.param(static_cast<std::uint64_t>(timestamp_t::now().ticks));
    layer->text_layer->send(pong.finish());
  }
  ~cmd_ping_t() override;
};
cmd_ping_t::~cmd_ping_t() = default;

}  // namespace srv_side
