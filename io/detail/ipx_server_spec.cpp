/*
 * Applies IPX server-spec clauses to an io::ipx_server_descriptor in clause order, each property
 * writing straight into the descriptor.
 */
#include "io/detail/ipx_server_spec.h"

#include "io/detail/decimal.h"
#include "io/detail/ipx_address.h"
#include "io/detail/text_fields.h"

namespace io::detail::ipx {

void set_address(io::ipx_server_descriptor& descriptor, const std::string& value) {
  // An empty value changes nothing. "0000000a." sets only the network, and ".000000000002" only
  // the node.
  if (value.empty()) return;
  std::string_view net = text_field(value, '.', 0);
  std::string_view node = text_field(value, '.', 1);
  if (!net.empty()) parse_net(net, descriptor.local);
  if (!node.empty()) parse_node(node, descriptor.local);
}

void set_port(io::ipx_server_descriptor& descriptor, const std::string& value) {
  if (value.empty()) return;
  auto number = parse_decimal<std::uint16_t>(value);
  descriptor.local.set_socket_number(number);
  // Only a discovery endpoint that already exists is updated, so the new socket number reaches
  // discovery only when the descriptor holds one at this point.
  if (descriptor.discovery) descriptor.discovery->endpoint.set_socket_number(number);
}

io::ipx_server_descriptor parse_server_spec(boost::asio::io_context&, const spec_clause_list& clauses) {
  io::ipx_server_descriptor descriptor;
  const property_table properties = {
      {"ipx", [&](const std::string& value) { set_address(descriptor, value); }},
      {"port", [&](const std::string& value) { set_port(descriptor, value); }},
      {"name", [&](const std::string& value) { descriptor.set_name(value); }},
      {"discovery", [&](const std::string&) { descriptor.enable_discovery(); }},
  };
  apply_properties(clauses, properties);
  return descriptor;
}

}  // namespace io::detail::ipx
