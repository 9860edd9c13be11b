#pragma once

// The IP family of the server spec: properties ip, port, name, discovery and multicast. Listen addresses are
// numeric and never resolved.

#include <boost/asio/ts/netfwd.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string>

#include "io/detail/proto_utility.h"
#include "io/detail/server_descriptor.h"

namespace io::detail::ip {

constexpr std::uint16_t default_port = 2193;

namespace detail {

// The IP properties are collected first and read as addresses only at the end, because the port and the IPv6
// mark apply to every address of the spec whatever the order of the clauses.
struct preparsed_server {
  // Present (possibly empty) once a "multicast" clause was applied.
  boost::optional<std::string> multicast_text;
  // Without brackets; empty for the any-address.
  std::string ip_text;
  std::string server_name = ::io::detail::default_server_name;
  // Of the listener, the discovery endpoint and the multicast group alike.
  std::uint16_t port_number = default_port;
  // Set by an address in square brackets, never cleared.
  bool is_ipv6 = false;
  bool with_discovery = false;

  void ip(const std::string& value);
  void port(const std::string& value);
  void name(const std::string& value);
  void discovery(const std::string& value);
  void multicast(const std::string& value);

  // The group text as the IPv6 mark allows it: brackets are required with the mark and kept without it.
  std::string multicast_group(const std::string& value) const;
  boost::asio::ip::tcp::endpoint stream_endpoint(const std::string& address) const;
  boost::asio::ip::udp::endpoint datagram_endpoint(const std::string& address) const;
  io::ip_server_descriptor make_descriptor() const;
};

}  // namespace detail

io::ip_server_descriptor parse_server_spec(boost::asio::io_context& service,
                                           const ::io::detail::spec_clause_list& clauses);

}  // namespace io::detail::ip
