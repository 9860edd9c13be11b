#include <string>

#include "io/proto/cmd_handler_base.h"
#include "proxy/cln_side_relay.h"
#include "proxy/protocol_announcement.h"

namespace cln_side {

// The agent's versions and filter list, noted on the way to the server, which gets the command unchanged.
struct cmd_protocol_t : io::proto::cmd_handler_base<cmd_protocol_t, layer_t, 0> {
  static std::string name() { return "PROTOCOL"; }

  // Noted from the header, before the body streams on; a version that is no whole decimal number ends the link
  // through the conversion's exception at the command's end, and the command is not relayed.
  void on_begin() {
    relayed.check_then_stream(
        *layer->text_layer, [this] { note_protocol_announcement(layer->owner(), params); },
        [this] { stream_to_server(*this, name()); });
  }
  void on_complete() {
    relayed.rethrow_refusal();
    relay(*this, name());
  }
  relayed_t relayed;
  ~cmd_protocol_t() override;
};
cmd_protocol_t::~cmd_protocol_t() = default;

}  // namespace cln_side
