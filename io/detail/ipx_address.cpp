/*
 * Parses IPX address texts into Windows-shaped addresses and endpoints. parse_spx and parse_ipx
 * split "net.node:socket" into fields and take each empty field from their default text. They read
 * net and node through parse_net and parse_node. Those check the digit count and consume two
 * hexadecimal digits per byte with parse_hex_byte. Any malformed field throws
 * io::spec_parse_error.
 */
#include "io/detail/ipx_address.h"

#include "io/detail/decimal.h"
#include "io/detail/spec_parse_error.h"
#include "io/detail/text_fields.h"
#include "kern/text.h"

namespace io::detail::ipx {

namespace {

constexpr std::size_t net_digits = 8;
constexpr std::size_t node_digits = 12;

template <std::size_t N>
void parse_hex_bytes(std::string_view text, std::uint8_t (&bytes)[N]) {
  // Consumes text front to back, byte 0 from the first two digits. The caller has already ensured
  // the length is exactly twice N.
  for (std::uint8_t& byte : bytes) byte = parse_hex_byte(text);
}

// Each empty field of text takes the same field of the default text.
win::sockaddr_ipx_t parse_address(std::string_view text, std::string_view default_text) {
  win::sockaddr_ipx_t address = default_address();
  auto or_default = [&](std::string_view field, std::string_view default_field) {
    return field.empty() ? default_field : field;
  };
  // Example: spx ":9000" takes net 00000000 and node 000000000001 from the default text, and
  // socket 9000.
  std::string_view host = text_field(text, ':', 0);
  std::string_view default_host = text_field(default_text, ':', 0);
  parse_net(or_default(text_field(host, '.', 0), text_field(default_host, '.', 0)), address);
  parse_node(or_default(text_field(host, '.', 1), text_field(default_host, '.', 1)), address);
  address.sa_socket =
      parse_decimal<std::uint16_t>(or_default(text_field(text, ':', 1), text_field(default_text, ':', 1)));
  return address;
}

}  // namespace

std::uint8_t parse_hex_byte(std::string_view& range) {
  // Two digits and nothing else: no blank or sign slips in as it would through strtoul.
  int high = range.size() >= 2 ? hex_digit_value(range[0]) : -1;
  int low = range.size() >= 2 ? hex_digit_value(range[1]) : -1;
  if (high < 0 || low < 0) THROW_D_EXCEPTION(io::spec_parse_error, "invalid hexadecimal");
  range.remove_prefix(2);
  // Example: "aF" gives 0xAF. range has already shrunk by two, so the next call reads the next
  // pair.
  return static_cast<std::uint8_t>(high << 4 | low);
}

void parse_net(std::string_view text, win::sockaddr_ipx_t& address) {
  if (text.size() != net_digits) THROW_D_EXCEPTION(io::spec_parse_error, "invalid IPX net format");
  parse_hex_bytes(text, address.sa_netnum);
}

void parse_node(std::string_view text, win::sockaddr_ipx_t& address) {
  if (text.size() != node_digits) THROW_D_EXCEPTION(io::spec_parse_error, "invalid IPX node format");
  parse_hex_bytes(text, address.sa_nodenum);
}

std::vector<spx::endpoint> parse_spx(std::string_view text) {
  return {spx::endpoint(parse_address(text, "00000000.000000000001:2371"))};
}

std::vector<ipx::endpoint> parse_ipx(std::string_view text) {
  return {ipx::endpoint(parse_address(text, "00000000.FFFFFFFFFFFF:2371"))};
}

}  // namespace io::detail::ipx
