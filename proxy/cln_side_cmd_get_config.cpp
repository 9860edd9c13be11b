#include <cstdint>
#include <string>
#include <vector>

#include "io/detail/decimal.h"
#include "io/proto/cmd_handler_base.h"
#include "io/proto/params.h"
#include "io/proto/text_protocol_error.h"
#include "proxy/cln_side_relay.h"
#include "proxy/proxy_connection.h"

namespace cln_side {

// The agent asks for a configuration under a request key; the server's "CONFIG" for that key is renumbered with the
// sequence number this request came with.
struct cmd_get_config_t : io::proto::cmd_handler_base<cmd_get_config_t, layer_t, 0> {
  static std::string name() { return "GETCONFIG"; }

  // The key is taken from the header, before the body streams on; a refused one is thrown at the command's end, as
  // before, and the command is not relayed.
  void on_begin() {
    relayed.check_then_stream(
        *layer->text_layer, [this] { note_request(); }, [this] { stream_to_server(*this, name()); });
  }
  void on_complete() {
    relayed.rethrow_refusal();
    relay(*this, name());
  }
  relayed_t relayed;
  ~cmd_get_config_t() override;

 private:
  void note_request() {
    const boost::shared_ptr<proxy_connection_t> connection = layer->owner();
    if (!connection) return;
    const std::vector<std::string> decoded = io::proto::parse_params(params);
    // Without a key the answer could not be matched to this request; the link goes on.
    if (decoded.empty()) THROW_D_EXCEPTION(io::proto::text_protocol_error, "GETCONFIG without request key");
    // A key that is not decimal digits only ends the link through the conversion's exception.
    const std::uint32_t key = io::detail::parse_decimal<std::uint32_t>(decoded[0]);
    connection->put_pending_request(static_cast<std::int32_t>(seq), key);
  }
};
cmd_get_config_t::~cmd_get_config_t() = default;

}  // namespace cln_side
