#pragma once

// NetBIOS address texts: "name:port:lana", a name of at most 15 bytes, the port (suffix) byte and the LANA number.

#include <cstdint>
#include <string_view>
#include <vector>

#include "io/detail/netbios.h"

namespace io::detail::netbios {

// At most 15 bytes, copied as they are (case and blanks kept) and padded with blanks; the port byte stays.
void set_name(std::string_view name, win::sockaddr_nb_t& address);
// 0 to 255 in decimal.
void set_port(std::string_view text, win::sockaddr_nb_t& address);
// Minus the LANA number of a signed 32-bit decimal text, as an endpoint stores it.
std::int32_t lana_protocol_number(std::string_view text);

template <typename P>
void set_name(std::string_view name, basic_endpoint_t<P>& endpoint) {
  win::sockaddr_nb_t address = endpoint.address();
  set_name(name, address);
  endpoint.set_address(address);
}
template <typename P>
void set_port(std::string_view text, basic_endpoint_t<P>& endpoint) {
  win::sockaddr_nb_t address = endpoint.address();
  set_port(text, address);
  endpoint.set_address(address);
}

// Missing parts come from "velmo:23:0".
std::vector<nbs::endpoint> parse_nbs(std::string_view text);
std::vector<nbd::endpoint> parse_nbd(std::string_view text);

}  // namespace io::detail::netbios
