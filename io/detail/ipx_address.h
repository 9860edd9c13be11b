#pragma once

// IPX address texts: "network.node:socket", network 8 and node 12 hexadecimal digits, the socket in decimal.

#include <cstdint>
#include <string_view>
#include <vector>

#include "io/detail/ipx.h"

namespace io::detail::ipx {

// Reads two hexadecimal digits from the front of range and moves past them.
std::uint8_t parse_hex_byte(std::string_view& range);

// Exactly 8 (network) or 12 (node) hexadecimal digits, either case.
void parse_net(std::string_view text, win::sockaddr_ipx_t& address);
void parse_node(std::string_view text, win::sockaddr_ipx_t& address);

template <typename P>
void parse_net(std::string_view text, basic_endpoint<P>& endpoint) {
  win::sockaddr_ipx_t address = endpoint.address();
  parse_net(text, address);
  endpoint.set_address(address);
}
template <typename P>
void parse_node(std::string_view text, basic_endpoint<P>& endpoint) {
  win::sockaddr_ipx_t address = endpoint.address();
  parse_node(text, address);
  endpoint.set_address(address);
}

// Missing parts come from "00000000.000000000001:2371" (spx) or "00000000.FFFFFFFFFFFF:2371" (ipx, broadcast node).
std::vector<spx::endpoint> parse_spx(std::string_view text);
std::vector<ipx::endpoint> parse_ipx(std::string_view text);

}  // namespace io::detail::ipx
