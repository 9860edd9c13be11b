/*
 * Builds NetBIOS endpoints from "name:port:lana" texts. parse_endpoint cuts the text into three
 * fields and takes each empty one from the default text. It then writes the name and port byte
 * into a default address and pairs that address with the negated LANA. The setters work on a bare
 * sockaddr, so the endpoint overloads and the server spec can reuse them one field at a time.
 */
#include "io/detail/netbios_address.h"

#include <boost/lexical_cast.hpp>
#include <cstring>
#include <string>

#include "io/detail/decimal.h"
#include "io/detail/spec_parse_error.h"
#include "io/detail/text_fields.h"

namespace io::detail::netbios {

namespace {

constexpr std::size_t name_length = 15;
constexpr std::uint32_t max_port = 255;

template <typename Endpoint>
Endpoint parse_endpoint(std::string_view text) {
  constexpr std::string_view default_text = "velmo:23:0";
  auto field = [&](std::size_t index) {
    std::string_view given = text_field(text, ':', index);
    // Fields past the third are ignored, and "srv::2" keeps srv and LANA 2 but takes the default's
    // port field.
    return given.empty() ? text_field(default_text, ':', index) : given;
  };
  win::sockaddr_nb_t address = default_address();
  set_name(field(0), address);
  set_port(field(1), address);
  return Endpoint(address, lana_protocol_number(field(2)));
}

}  // namespace

void set_name(std::string_view name, win::sockaddr_nb_t& address) {
  if (name.size() > name_length) THROW_D_EXCEPTION(io::spec_parse_error, "too long netbios name");
  // Blanks go in first, so "AB" becomes AB and 13 blanks; the sixteenth byte, which set_port
  // writes, is left alone.
  std::memset(address.snb_name, ' ', name_length);
  if (!name.empty()) std::memcpy(address.snb_name, name.data(), name.size());
}

void set_port(std::string_view text, win::sockaddr_nb_t& address) {
  std::uint32_t port = parse_decimal<std::uint32_t>(text);
  if (port > max_port) THROW_D_EXCEPTION(io::spec_parse_error, "invalid netbios port number");
  address.snb_name[name_length] = static_cast<char>(port);
}

std::int32_t lana_protocol_number(std::string_view text) {
  auto lana = boost::lexical_cast<std::int32_t>(std::string(text));
  // Negated the way the machine wraps, so the lowest LANA does not overflow.
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(lana));
}

std::vector<nbs::endpoint> parse_nbs(std::string_view text) {
  return {parse_endpoint<nbs::endpoint>(text)};
}

std::vector<nbd::endpoint> parse_nbd(std::string_view text) {
  return {parse_endpoint<nbd::endpoint>(text)};
}

}  // namespace io::detail::netbios
