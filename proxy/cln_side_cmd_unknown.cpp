#include "io/proto/cmd_handler_base.h"
#include "proxy/cln_side_relay.h"

namespace cln_side {

// Every agent command no handler is registered for goes to the server as it came, under the name it came with.
struct cmd_unknown_t : io::proto::cmd_handler_base<cmd_unknown_t, layer_t, 1> {
  void on_begin() { stream_to_server(*this, name); }
  void on_complete() { relay(*this, name); }
  relayed_t relayed;
  ~cmd_unknown_t() override;
};
cmd_unknown_t::~cmd_unknown_t() = default;

}  // namespace cln_side
