#include <cctype>
#include <string>
#include <vector>

#include "io/proto/cmd_handler_base.h"
#include "io/proto/params.h"
#include "proxy/proxy_connection.h"
#include "proxy/srv_side_machine.h"
#include "proxy/srv_side_relay.h"

namespace srv_side {

namespace {

bool is_ok(const std::string& word) {
  return word.size() == 2 && std::toupper(static_cast<unsigned char>(word[0])) == 'O' &&
         std::toupper(static_cast<unsigned char>(word[1])) == 'K';
}

}  // namespace

// The server's verdict on the agent. A positive one switches both links: to compression, or to raw relaying when
// encryption was agreed (the proxy cannot read an encrypted stream). The answer itself goes out through the
// forwarder of the state it led to, so it is the last command before the switch.
struct cmd_authorize_t : io::proto::cmd_handler_base<cmd_authorize_t, layer_t, 0> {
  static std::string name() { return "AUTHORIZE"; }

  // The verdict lies in the parameters; the forwarder it selects switches the agent link behind the body.
  void on_begin() { stream_to_agent(*this, name()); }

  void on_complete() {
    const std::vector<std::string> decoded = io::proto::parse_params(params);
    if (decoded.empty() || !is_ok(decoded[0])) return relay_after(*this, layer_t::ev_negotiation_cmd_t(), name());
    const boost::shared_ptr<proxy_connection_t> connection = layer->owner();
    if (!connection || connection->crypt_allowed) return relay_after(*this, layer_t::ev_switch_raw_t(), name());
    relay_after(*this, layer_t::ev_authorize_ok_t(), name());
  }
  relayed_t relayed;
  ~cmd_authorize_t() override;
};
cmd_authorize_t::~cmd_authorize_t() = default;

}  // namespace srv_side
