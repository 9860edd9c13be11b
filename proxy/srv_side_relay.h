#pragma once

#include <string>

#include "proxy/pair_relay.h"
#include "proxy/srv_side_layer.h"

namespace srv_side {

// From a relayed command's header: its body streams to the agent as it arrives (Cmd keeps it in relayed). The
// forwarder is chosen at the command's end, and its switch (raw, filters) takes effect right behind the last byte.
template <typename Cmd>
void stream_to_agent(Cmd& cmd, const std::string& name) {
  cmd.relayed.stream = stream_body(cmd.layer->owner(), true, name, cmd.body_size, cmd.params);
}

// The order every relaying handler keeps: the machine takes the command's event first, then the command goes out
// through the forwarder of the state the event led to. That is how the positive "AUTHORIZE" becomes the last
// command before both links switch.
template <typename Cmd>
void relay_after(Cmd& cmd, const boost::statechart::event_base& event, const std::string& name) {
  const layer_t::forward_kind kind = cmd.layer->process_event(event);
  if (cmd.relayed.stream) return cmd.layer->forward_built_to_agent(kind, cmd.relayed.stream->finish());
  cmd.layer->forward_to_agent(kind, name, static_cast<bool>(cmd.body_size), cmd.params, std::move(cmd.body),
                              cmd.layer->text_layer->take_body_charge());
}

}  // namespace srv_side
