/*
 * Builds a NetBIOS server descriptor from spec clauses, running each property key's setter on the
 * descriptor in clause order. Once discovery is on, the name, port byte and LANA setters change
 * the listener and its responder endpoint alike. enable_discovery copies the listener as it
 * stands, so clauses before discovery reach the responder through that copy and clauses after it
 * through the setters.
 */
#include "io/detail/netbios_server_spec.h"

#include "io/detail/netbios_address.h"

namespace io::detail::netbios {

void set_address(io::netbios_server_descriptor& descriptor, const std::string& value) {
  // An empty value such as "netbios()" keeps the name set so far.
  if (value.empty()) return;
  set_name(value, descriptor.local);
  if (descriptor.discovery) set_name(value, descriptor.discovery->endpoint);
}

void set_server_port(io::netbios_server_descriptor& descriptor, const std::string& value) {
  if (value.empty()) return;
  set_port(value, descriptor.local);
  if (descriptor.discovery) set_port(value, descriptor.discovery->endpoint);
}

void set_lana(io::netbios_server_descriptor& descriptor, const std::string& value) {
  if (value.empty()) return;
  std::int32_t number = lana_protocol_number(value);
  descriptor.local.set_protocol_number(number);
  if (descriptor.discovery) descriptor.discovery->endpoint.set_protocol_number(number);
}

void enable_discovery(io::netbios_server_descriptor& descriptor) {
  descriptor.enable_discovery();
  // discovery_endpoint_of starts the responder on protocol 0, so the listener's LANA is copied
  // over here.
  descriptor.discovery->endpoint.set_protocol_number(descriptor.local.protocol_number());
}

io::netbios_server_descriptor parse_server_spec(boost::asio::io_context&, const spec_clause_list& clauses) {
  io::netbios_server_descriptor descriptor;
  const property_table properties = {
      {"netbios", [&](const std::string& value) { set_address(descriptor, value); }},
      {"port", [&](const std::string& value) { set_server_port(descriptor, value); }},
      {"lana", [&](const std::string& value) { set_lana(descriptor, value); }},
      {"name", [&](const std::string& value) { descriptor.set_name(value); }},
      {"discovery", [&](const std::string&) { enable_discovery(descriptor); }},
  };
  // The family clause "netbios(...)" is also a row of this table, so it sets the name like any
  // later clause.
  apply_properties(clauses, properties);
  return descriptor;
}

}  // namespace io::detail::netbios
