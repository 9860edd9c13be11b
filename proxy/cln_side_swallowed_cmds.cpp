// The agent's keep-alive traffic and its acknowledgements of update ranges end here: the proxy answers the server's
// "PING" and acknowledges the server's ranges itself, and the agent's "PONG" answers the proxy's own "PING". Their
// bodies are dropped as they come, as the agent link drops every body nobody reads.

#include "io/proto/cmd_handler_base.h"
#include "proxy/cln_side_layer.h"

namespace cln_side {

struct cmd_ack_range_t : io::proto::cmd_handler_base<cmd_ack_range_t, layer_t, 0> {
  static std::string name() { return "ACK_RANGE"; }
  void on_complete() {}
  ~cmd_ack_range_t() override;
};
cmd_ack_range_t::~cmd_ack_range_t() = default;

struct cmd_pong_t : io::proto::cmd_handler_base<cmd_pong_t, layer_t, 0> {
  static std::string name() { return "PONG"; }
  void on_complete() {}
  ~cmd_pong_t() override;
};
cmd_pong_t::~cmd_pong_t() = default;

struct cmd_alive_t : io::proto::cmd_handler_base<cmd_alive_t, layer_t, 0> {
  static std::string name() { return "ALIVE"; }
  void on_complete() {}
  ~cmd_alive_t() override;
};
cmd_alive_t::~cmd_alive_t() = default;

}  // namespace cln_side
