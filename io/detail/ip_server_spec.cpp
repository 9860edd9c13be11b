/*
 * Builds an IP server descriptor from spec clauses. parse_server_spec routes each property through
 * apply_properties to a preparsed_server setter. The setters only record text, the port number and
 * flags. make_descriptor then turns the recorded texts into numeric TCP and UDP endpoints that
 * share one port and one family. Addresses are parsed as literals, so the io_context is not
 * consulted.
 */
#include "io/detail/ip_server_spec.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "io/detail/decimal.h"
#include "io/detail/spec_parse_error.h"

namespace io::detail::ip {

namespace detail {

namespace {

constexpr char default_group_v4[] = "231.0.0.1";
constexpr char default_group_v6[] = "ff18::231.0.0.1";

// Both brackets and at least two characters are needed, so "[" alone or "[::1" count as
// unbracketed.
bool in_brackets(const std::string& value) {
  return value.size() >= 2 && value.front() == '[' && value.back() == ']';
}

std::string inside_brackets(const std::string& value) {
  return value.substr(1, value.size() - 2);
}

template <typename Protocol>
typename Protocol::endpoint numeric_endpoint(const std::string& address, std::uint16_t port, bool ipv6) {
  if (address.empty()) return typename Protocol::endpoint(ipv6 ? Protocol::v6() : Protocol::v4(), port);
  boost::system::error_code error;
  boost::asio::ip::address parsed;
  // A NUL is turned into invalid_argument up front, so no text containing one reaches the address
  // parser.
  if (address.find('\0') != std::string::npos) {
    error = boost::asio::error::invalid_argument;
  } else if (ipv6) {
    parsed = boost::asio::ip::make_address_v6(address, error);
  } else {
    parsed = boost::asio::ip::make_address_v4(address, error);
  }
  if (error) {
    THROW_D_EXCEPTION(io::spec_parse_error, "cannot parse %s, because of %s", address.c_str(), error.message().c_str());
  }
  return typename Protocol::endpoint(parsed, port);
}

}  // namespace

// Brackets set the IPv6 mark and are stripped. A later unbracketed ip clause replaces the text but
// leaves the mark set.
void preparsed_server::ip(const std::string& value) {
  if (in_brackets(value)) {
    is_ipv6 = true;
    ip_text = inside_brackets(value);
  } else {
    ip_text = value;
  }
}

void preparsed_server::port(const std::string& value) {
  // Replaces the default port. The number is applied to every endpoint only when make_descriptor
  // runs.
  port_number = parse_decimal<std::uint16_t>(value);
}

void preparsed_server::name(const std::string& value) {
  // An empty name keeps the previous one, which at first is the default.
  if (!value.empty()) server_name = value;
}

void preparsed_server::discovery(const std::string&) {
  // Any value, even an empty one, turns discovery on.
  with_discovery = true;
}

void preparsed_server::multicast(const std::string& value) {
  multicast_text = multicast_group(value);
}

std::string preparsed_server::multicast_group(const std::string& value) const {
  // Without the mark, the value is kept as given, brackets included. An empty value passes through
  // and later selects the default group.
  if (!is_ipv6 || value.empty()) return value;
  if (!in_brackets(value)) {
    THROW_D_EXCEPTION(io::spec_parse_error,
                      "discovery property specify ipv4 address, and ip property has ipv6 address");
  }
  return inside_brackets(value);
}

boost::asio::ip::tcp::endpoint preparsed_server::stream_endpoint(const std::string& address) const {
  return numeric_endpoint<boost::asio::ip::tcp>(address, port_number, is_ipv6);
}

boost::asio::ip::udp::endpoint preparsed_server::datagram_endpoint(const std::string& address) const {
  return numeric_endpoint<boost::asio::ip::udp>(address, port_number, is_ipv6);
}

io::ip_server_descriptor preparsed_server::make_descriptor() const {
  io::ip_server_descriptor descriptor;
  // The listener is always built from ip_text. A UDP discovery part follows only with discovery or
  // multicast, and its group only with multicast.
  descriptor.local = stream_endpoint(ip_text);
  descriptor.name = server_name;
  if (with_discovery || multicast_text) {
    // The discovery endpoint uses the listener's address text, read as UDP on the same port.
    io::discovery_descriptor<boost::asio::ip::udp::endpoint> part{datagram_endpoint(ip_text), boost::none};
    if (multicast_text) {
      const std::string& group =
          multicast_text->empty() ? (is_ipv6 ? default_group_v6 : default_group_v4) : *multicast_text;
      part.multicast_group = datagram_endpoint(group);
    }
    descriptor.discovery = part;
  }
  return descriptor;
}

}  // namespace detail

io::ip_server_descriptor parse_server_spec(boost::asio::io_context&, const ::io::detail::spec_clause_list& clauses) {
  detail::preparsed_server server;
  const ::io::detail::property_table properties = {
      {"ip", [&](const std::string& value) { server.ip(value); }},
      {"port", [&](const std::string& value) { server.port(value); }},
      {"name", [&](const std::string& value) { server.name(value); }},
      {"discovery", [&](const std::string& value) { server.discovery(value); }},
      {"multicast", [&](const std::string& value) { server.multicast(value); }},
  };
  ::io::detail::apply_properties(clauses, properties);
  return server.make_descriptor();
}

}  // namespace io::detail::ip
