#include <string>
#include <utility>
#include <vector>

#include "io/proto/cmd_handler_base.h"
#include "io/proto/params.h"
#include "io/proto/text_protocol_error.h"
#include "proxy/snf_update_reader.h"
#include "proxy/srv_side_machine.h"

namespace srv_side {

// A list of update files the server announces. The proxy connection decides whether the agent hears it and merges
// it into the update cache; this handler only reads it, but before authorisation relays it as the last framed
// command.
struct cmd_snf_update_t : io::proto::cmd_handler_base<cmd_snf_update_t, layer_t, 0> {
  static std::string name() { return "SNF_UPDATE"; }

  void on_complete() {
    const std::vector<std::string> decoded = io::proto::parse_params(params);
    // The list name selects the repository entry; without it the list cannot be kept. The link goes on.
    if (decoded.empty()) THROW_D_EXCEPTION(io::proto::text_protocol_error, "SNF_UPDATE without list name");
    // A revision or list number that does not convert ends the link through the conversion's exception.
    snf_update_body_t announced = read_snf_update_body(body);
    const layer_t::forward_kind kind = layer->process_event(layer_t::ev_non_negotiation_cmd_t());
    // Before authorisation it ends the negotiation: it reaches the agent as the last framed command, the agent link
    // turning raw behind it, and the cache takes no list from a pair that never authorised.
    if (layer_t::switches_raw(kind)) {
      layer->forward_to_agent(kind, name(), true, params, std::move(body), layer->text_layer->take_body_charge());
      return;
    }
    if (const auto listener = layer->events())
      listener->on_snf_update(decoded[0], announced.revision, announced.list_number, std::move(announced.files), params,
                              std::move(body), layer->text_layer->take_body_charge());
  }
  ~cmd_snf_update_t() override;
};
cmd_snf_update_t::~cmd_snf_update_t() = default;

}  // namespace srv_side
