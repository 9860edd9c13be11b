#pragma once

// The IPX family of the server spec: properties ipx, port, name and discovery.

#include <boost/asio/ts/netfwd.hpp>
#include <string>

#include "io/detail/proto_utility.h"
#include "io/detail/server_descriptor.h"

namespace io::detail::ipx {

// "net.node" with either part optional; only the local endpoint changes, also after a "discovery" clause.
void set_address(io::ipx_server_descriptor& descriptor, const std::string& value);
// The socket number of the local endpoint and of the discovery endpoint when there is one.
void set_port(io::ipx_server_descriptor& descriptor, const std::string& value);

io::ipx_server_descriptor parse_server_spec(boost::asio::io_context& service, const spec_clause_list& clauses);

}  // namespace io::detail::ipx
