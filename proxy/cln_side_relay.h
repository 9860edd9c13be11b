#pragma once

#include <string>

#include "io/proto/text_protocol_parser.h"
#include "io/request_queue.h"
#include "proxy/cln_side_layer.h"
#include "proxy/pair_relay.h"

namespace cln_side {

// From a relayed command's header: its body streams to the server as it arrives (Cmd keeps it in relayed). One that
// cannot stream (its pair is going, or it is longer than any relayed body may be) is read in memory instead, within
// what the agent link may hold, and relayed whole.
template <typename Cmd>
void stream_to_server(Cmd& cmd, const std::string& name) {
  cmd.relayed.stream = stream_body(cmd.layer->owner(), false, name, cmd.body_size, cmd.params);
  if (!cmd.relayed.stream && cmd.body_size.value_or(0) != 0)
    cmd.layer->text_layer->cap_body(io::proto::text_protocol_parser::max_buffered_body_size);
}

// An agent command on its way to the server: what is left of a streamed one, or the command rebuilt whole as it came
// under name, its body moved on with its charge (counted until the server link has written it); the server link
// numbers it. last_framed: the server link's output turns raw behind it, so nothing of the proxy's that waited behind
// the streamed command may follow it.
template <typename Cmd>
void relay(Cmd& cmd, const std::string& name, bool last_framed = false) {
  io::request_queue command =
      cmd.relayed.stream ? cmd.relayed.stream->finish(last_framed)
                         : format_cmd(name, static_cast<bool>(cmd.body_size), cmd.params, std::move(cmd.body),
                                      boost::function<void(bool)>(), cmd.layer->text_layer->take_body_charge());
  if (const auto listener = cmd.layer->events()) listener->to_server(std::move(command));
}

}  // namespace cln_side
