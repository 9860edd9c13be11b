#pragma once

#include <string>

#include "io/request_queue.h"
#include "proxy/cln_side_layer.h"

namespace cln_side {

// An agent command on its way to the server: rebuilt as it came under name, its body moved on with its charge
// (counted until the server link has written it); the server link numbers it.
template <typename Cmd>
void relay(Cmd& cmd, const std::string& name) {
  io::request_queue command = format_cmd(name, static_cast<bool>(cmd.body_size), cmd.params, std::move(cmd.body),
                                         boost::function<void(bool)>(), cmd.layer->text_layer->take_body_charge());
  if (const auto listener = cmd.layer->events()) listener->to_server(std::move(command));
}

}  // namespace cln_side
