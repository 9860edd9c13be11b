/*
 * Opens the stream that carries a relayed command's body from one link of a pair to the other as
 * the body arrives; every check that fails returns an empty stream, and nothing is started.
 */
#include "proxy/pair_relay.h"

#include "io/proto/text_protocol_layer.h"
#include "io/proto/text_protocol_parser.h"
#include "proxy/proxy_connection.h"

boost::shared_ptr<io::proto::relay_stream_t> stream_body(const boost::shared_ptr<proxy_connection_t>& owner,
                                                         bool to_agent, const std::string& name,
                                                         const boost::optional<std::uint64_t>& body_size,
                                                         const io::proto::params_range& params) {
  // A body size of zero yields no stream, just as a missing size does.
  if (!owner || !body_size || *body_size == 0 || *body_size > io::proto::text_protocol_parser::max_buffered_body_size)
    return boost::shared_ptr<io::proto::relay_stream_t>();
  // With to_agent set, the server link is the source and the agent link the destination; link
  // returns empty until both of the pair's layers exist.
  const boost::shared_ptr<io::proto::text_protocol_layer> source = owner->link(!to_agent);
  const boost::shared_ptr<io::proto::text_protocol_layer> destination = owner->link(to_agent);
  if (!source || !destination) return boost::shared_ptr<io::proto::relay_stream_t>();
  return io::proto::relay_stream_t::start(*source, destination, name, *body_size, params);
}
