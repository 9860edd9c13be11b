#pragma once

// The two grammars of the configuration: a client spec (one server address to connect to) and a server spec (one
// listen endpoint).

#include <boost/asio/ts/netfwd.hpp>
#include <string>
#include <string_view>

#include "io/detail/endpoint_variant.h"
#include "io/detail/proto_utility.h"
#include "io/detail/server_descriptor.h"

namespace io {

// "word/address" with the word tcp, udp, spx, ipx, nbs or nbd, or a tcp address alone. Blanks separate nothing.
// Host names of tcp and udp are resolved on the calling thread at every call; the service is used for nothing else.
endpoint_list parse_client_spec(boost::asio::io_context& service, const std::string& spec);

// Comma-separated "key(value)" clauses, the first key naming the family: ip, ipx or netbios. Nothing is resolved.
server_descriptor_variant parse_server_spec(boost::asio::io_context& service, const std::string& spec);

namespace detail {

// Cuts at every ","; each clause must hold "(" and a ")" after it. Keys and values lose their surrounding blanks.
spec_clause_list cut_server_spec(std::string_view spec);

// The family named by the first clause's key.
server_descriptor_variant make_server_descriptor(boost::asio::io_context& service, const spec_clause_list& clauses);

}  // namespace detail
}  // namespace io
