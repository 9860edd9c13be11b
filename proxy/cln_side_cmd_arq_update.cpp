#include <string>
#include <vector>

#include "io/proto/cmd_handler_base.h"
#include "io/proto/params.h"
#include "io/proto/text_protocol_error.h"
#include "proxy/cln_side_layer.h"
#include "proxy/update_request_reader.h"

namespace cln_side {

// The agent's update request goes to the update cache, never to the server: the proxy answers it from the cache and
// fetches what is missing itself.
struct cmd_arq_update_t : io::proto::cmd_handler_base<cmd_arq_update_t, layer_t, 0> {
  static std::string name() { return "ARQ_UPDATE"; }

  void on_begin() {
    layer->text_layer->cap_body(max_update_request_body);
    const auto listener = layer->events();
    if (!listener || body_size.value_or(0) == 0) return;
    switch (listener->on_update_request_header()) {
      case pair_events_iface::update_request_t::read:
        return;
      case pair_events_iface::update_request_t::hold:
        // Before the server's authorisation, the access check, nothing of the body is read.
        layer->text_layer->hold_body(true, "waiting for the server's authorisation");
        return;
      case pair_events_iface::update_request_t::drop:
        layer->text_layer->discard_body();
        return;
    }
  }

  void on_complete() {
    const std::vector<std::string> decoded = io::proto::parse_params(params);
    // Without a list name there is nothing to look up; the link goes on.
    if (decoded.empty()) THROW_D_EXCEPTION(io::proto::text_protocol_error, "ARQ_UPDATE without list name");
    // Dropped as it came: the pair takes no update request any more.
    if (body_size.value_or(0) != 0 && body.empty()) return;
    // A revision or list number that does not convert ends the link through the conversion's exception.
    const update_request_body_t request = read_update_request_body(body);
    if (const auto listener = layer->events())
      listener->on_client_download(seq, decoded[0], request.revision, request.list_number, request.mask);
  }
  ~cmd_arq_update_t() override;
};
cmd_arq_update_t::~cmd_arq_update_t() = default;

}  // namespace cln_side
