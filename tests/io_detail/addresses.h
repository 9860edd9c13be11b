#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "io/detail/ipx.h"
#include "io/detail/netbios.h"

namespace io_detail_test {

// net and node as hexadecimal digits, e.g. ("00000000", "ffffffffffff").
inline io::detail::win::sockaddr_ipx_t ipx_address(const char* net, const char* node, std::uint16_t socket) {
  io::detail::win::sockaddr_ipx_t address = io::detail::ipx::default_address();
  for (int i = 0; i < 4; ++i) address.sa_netnum[i] = std::stoi(std::string(net + 2 * i, 2), nullptr, 16);
  for (int i = 0; i < 6; ++i) address.sa_nodenum[i] = std::stoi(std::string(node + 2 * i, 2), nullptr, 16);
  address.sa_socket = socket;
  return address;
}

// name is copied whole (it may hold a NUL), padded with blanks to 15 bytes.
inline io::detail::win::sockaddr_nb_t nb_address(const std::string& name, std::uint8_t port) {
  io::detail::win::sockaddr_nb_t address = io::detail::netbios::default_address();
  std::memset(address.snb_name, ' ', 15);
  std::memcpy(address.snb_name, name.data(), name.size());
  address.snb_name[15] = static_cast<char>(port);
  return address;
}

}  // namespace io_detail_test
