#pragma once

// The NetBIOS family of the server spec: properties netbios, port, lana, name and discovery. The discovery
// endpoint follows every later change of name, port byte and LANA.

#include <boost/asio/ts/netfwd.hpp>
#include <string>

#include "io/detail/proto_utility.h"
#include "io/detail/server_descriptor.h"

namespace io::detail::netbios {

void set_address(io::netbios_server_descriptor& descriptor, const std::string& value);
void set_server_port(io::netbios_server_descriptor& descriptor, const std::string& value);
void set_lana(io::netbios_server_descriptor& descriptor, const std::string& value);
// Unlike the plain descriptor's, this discovery endpoint listens on the listener's LANA.
void enable_discovery(io::netbios_server_descriptor& descriptor);

io::netbios_server_descriptor parse_server_spec(boost::asio::io_context& service, const spec_clause_list& clauses);

}  // namespace io::detail::netbios
