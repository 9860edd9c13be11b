#include <string>
#include <vector>

#include "io/proto/cmd_handler_base.h"
#include "io/proto/params.h"
#include "io/proto/text_protocol_error.h"
#include "proxy/cln_side_layer.h"

namespace cln_side {

// The agent's state goes to the proxy connection, which takes its platform from it and sends the server a rebuilt
// command; the agent's own command, body included, goes no further (its body is dropped as it comes).
struct cmd_anf_state_t : io::proto::cmd_handler_base<cmd_anf_state_t, layer_t, 0> {
  static std::string name() { return "ANF_STATE"; }

  void on_complete() {
    const std::vector<std::string> decoded = io::proto::parse_params(params);
    // Without a platform the connection's keys would be wrong for every later request; the link goes on.
    if (decoded.empty()) THROW_D_EXCEPTION(io::proto::text_protocol_error, "ANF_STATE without parameters");
    if (const auto listener = layer->events()) listener->on_anf_state(decoded[0], decoded);
  }
  ~cmd_anf_state_t() override;
};
cmd_anf_state_t::~cmd_anf_state_t() = default;

}  // namespace cln_side
