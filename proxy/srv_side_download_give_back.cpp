// A download never waits behind a command the agent streams to the server: the agent sends it at whatever pace it
// likes, and other agents wait for the download's files meanwhile.

#include "kern/log_escape.h"
#include "kern/logger.h"
#include "proxy/download_context.h"
#include "proxy/srv_side_layer.h"

namespace srv_side {

bool layer_t::held_for_agent() const {
  if (text_layer->streaming_in()) return true;
  const boost::shared_ptr<download_context_t> download = running_download();
  return download && download->given_back;
}

void layer_t::give_back_behind_stream(const boost::shared_ptr<download_context_t>& download) {
  if (!text_layer->streaming_in() || download->given_back) return;
  LOG_DEBUG("[Srv] %s: Download of list %s given back: its acknowledgement waits behind a command of the agent's",
            name().c_str(), log_escaped(download->key.name).c_str());
  // The agent's own doing, not the server's: another waiting link fetches the files at once.
  download->given_back = true;
  download->abandon(false);
}

void layer_t::raise_agent_hold() {
  const bool held = held_for_agent();
  if (held == agent_hold_) return;
  agent_hold_ = held;
  if (const auto listener = events()) listener->server_agent_hold(held);
}

void layer_t::on_stream_in(bool) {
  raise_agent_hold();
}

}  // namespace srv_side
