// An installation takes over the agent's connection: after the command the agent's bytes are its own stream, which
// the proxy relays raw from the next byte on.

#include "io/proto/cmd_handler_base.h"
#include "proxy/cln_side_relay.h"
#include "proxy/proxy_connection.h"

namespace cln_side {

namespace {

template <typename Cmd>
void announce_and_stream(Cmd& cmd) {
  if (const boost::shared_ptr<proxy_connection_t> connection = cmd.layer->owner()) connection->installation_begins();
  stream_to_server(cmd, Cmd::name());
}

template <typename Cmd>
void relay_and_go_raw(Cmd& cmd) {
  relay(cmd, Cmd::name(), true);
  if (const boost::shared_ptr<proxy_connection_t> connection = cmd.layer->owner()) connection->disable_parser();
}

}  // namespace

struct cmd_install_t : io::proto::cmd_handler_base<cmd_install_t, layer_t, 0> {
  static std::string name() { return "INSTALL"; }
  void on_begin() { announce_and_stream(*this); }
  void on_complete() { relay_and_go_raw(*this); }
  relayed_t relayed;
  ~cmd_install_t() override;
};
cmd_install_t::~cmd_install_t() = default;

struct cmd_installex_t : io::proto::cmd_handler_base<cmd_installex_t, layer_t, 0> {
  static std::string name() { return "INSTALLEX"; }
  void on_begin() { announce_and_stream(*this); }
  void on_complete() { relay_and_go_raw(*this); }
  relayed_t relayed;
  ~cmd_installex_t() override;
};
cmd_installex_t::~cmd_installex_t() = default;

}  // namespace cln_side
