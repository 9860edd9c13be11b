// A download never waits behind a command the agent streams to the server: the agent sends it at whatever pace it
// likes, and other agents wait for the download's files meanwhile.

#include <deque>

#include "kern/log_escape.h"
#include "kern/logger.h"
#include "proxy/download_context.h"
#include "proxy/srv_side_layer.h"
#include "proxy/srv_side_machine.h"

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

void layer_t::give_back_unstarted(const boost::shared_ptr<io::proto::async_cmd>& cmd) {
  if (const auto download = boost::dynamic_pointer_cast<download_context_t>(cmd))
    LOG_DEBUG("[Srv] %s: Download of list %s given back: it would wait on a link its agent holds", name().c_str(),
              log_escaped(download->key.name).c_str());
  machine().retire(cmd, false);
}

void layer_t::raise_agent_hold() {
  const bool held = held_for_agent();
  if (held == agent_hold_) return;
  agent_hold_ = held;
  if (const auto listener = events()) listener->server_agent_hold(held);
  if (!held) return;
  // Once the requesters know of the hold, so that the cache hands these files to another link, not back to this one.
  std::deque<boost::shared_ptr<io::proto::async_cmd>> waiting;
  waiting.swap(machine().waiting_downloads);
  for (const boost::shared_ptr<io::proto::async_cmd>& cmd : waiting) give_back_unstarted(cmd);
}

void layer_t::on_stream_in(bool) {
  raise_agent_hold();
}

}  // namespace srv_side
