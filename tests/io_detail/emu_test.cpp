/*
 * Checks how IPX and NetBIOS addresses are carried over IPv4 loopback. ipx_to_inet maps an IPX
 * address to a 127.x.y.z address with the IPX socket as port, and netbios_to_inet maps a NetBIOS
 * name to a port on 127.0.0.1. An endpoint that the system fills with an IPv4 address maps back
 * into the IPX or NetBIOS form it prints; fill_from_system imitates that filling.
 */
#include "io/detail/emu.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "io/detail/endpoint_variant.h"
#include "tests/io_detail/addresses.h"

using io::detail::emu::carrier_kind;
using io_detail_test::ipx_address;
using io_detail_test::nb_address;
namespace emu = io::detail::emu;

namespace {

std::string inet_text(const sockaddr_in& inet) {
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &inet.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(inet.sin_port));
}

sockaddr_in inet(const char* host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

// What the library does when the system fills an endpoint: write data(), then resize to the written length.
template <typename Endpoint>
void fill_from_system(Endpoint& endpoint, const sockaddr_in& address) {
  // Overwrites whatever carrier address data() held, then resizes, as a receive or accept would.
  std::memcpy(endpoint.data(), &address, sizeof address);
  endpoint.resize(sizeof address);
}

}  // namespace

TEST(ipx_carrier, addresses_map_to_loopback) {
  struct row {
    const char* net;
    const char* node;
    std::uint16_t socket;
    carrier_kind kind;
    const char* inet;
  };
  const row rows[] = {
      {"00000000", "000000000000", 2371, carrier_kind::stream, "127.0.0.1:2371"},
      {"00000000", "000000000000", 2371, carrier_kind::datagram, "127.255.255.255:2371"},
      {"00000000", "000000000001", 0, carrier_kind::stream, "127.0.0.1:0"},
      {"00000000", "000000000001", 2371, carrier_kind::datagram, "127.0.0.1:2371"},
      {"12345678", "000000000001", 2371, carrier_kind::stream, "127.0.0.1:2371"},
      {"00000000", "0a0b0c0d0e0f", 65535, carrier_kind::stream, "127.13.14.15:65535"},
      {"00000000", "ffffffffffff", 2371, carrier_kind::stream, "127.255.255.255:2371"},
      {"00000000", "FFFFFFFFFFFF", 2371, carrier_kind::datagram, "127.255.255.255:2371"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(r.inet, inet_text(emu::ipx_to_inet(ipx_address(r.net, r.node, r.socket), r.kind)))
        << r.net << "." << r.node << ":" << r.socket;
  }
}

TEST(ipx_carrier, loopback_maps_back_through_the_endpoint) {
  struct row {
    const char* inet_host;
    std::uint16_t port;
    const char* text;
  };
  // Only the low three octets come back, as the last three node bytes with the net and other node
  // bytes zero; the ffffffff.010203040506:7 address the endpoint started with is wholly replaced.
  const row rows[] = {
      {"127.0.0.1", 2371, "spx/00000000.000000000001:2371"},
      {"127.13.14.15", 65535, "spx/00000000.0000000d0e0f:65535"},
      {"127.255.255.255", 0, "spx/00000000.000000ffffff:0"},
      {"0.0.0.0", 5, "spx/00000000.000000000000:5"},
  };
  for (const row& r : rows) {
    io::detail::ipx::spx::endpoint endpoint(ipx_address("ffffffff", "010203040506", 7));
    fill_from_system(endpoint, inet(r.inet_host, r.port));
    EXPECT_EQ(r.text, io::detail::to_string(endpoint));
    // and the carrier now follows the new address
    EXPECT_EQ(r.port, ntohs(reinterpret_cast<const sockaddr_in*>(endpoint.data())->sin_port));
  }
}

TEST(netbios_carrier, names_hash_to_a_fixed_loopback_port) {
  const io::detail::netbios::nbs::endpoint velmo;
  EXPECT_EQ("127.0.0.1:31605", inet_text(emu::netbios_to_inet(velmo.address())));
  // the port byte is part of the name, the LANA is not
  EXPECT_EQ("127.0.0.1:21224", inet_text(emu::netbios_to_inet(nb_address("velmo", 24))));
  EXPECT_EQ("127.0.0.1:27510", inet_text(emu::netbios_to_inet(nb_address("SRV", 0))));
  const io::detail::netbios::nbd::endpoint lana_3(velmo.address(), -3);
  // The third argument -3 leaves the carrier unchanged: both endpoints hold the same sockaddr_in
  // bytes.
  EXPECT_EQ(0, std::memcmp(velmo.data(), lana_3.data(), sizeof(sockaddr_in)));

  struct row {
    const char* name;
    const char* inet;
  };
  // A "*" followed by a decimal that fits 16 bits maps straight to that port, whatever the port
  // byte.
  const row unmapped_names[] = {
      {"*30000", "127.0.0.1:30000"},
      {"*0", "127.0.0.1:0"},
      {"*65535", "127.0.0.1:65535"},
  };
  for (const row& r : unmapped_names) EXPECT_EQ(r.inet, inet_text(emu::netbios_to_inet(nb_address(r.name, 7))));
  // Anything else, such as an out-of-range, empty, non-digit or over-long number after "*", or a
  // name without "*", is hashed into ports 20000 to 31999.
  for (const char* hashed : {"*65536", "*", "*12a", "*123456", "x30000"}) {
    std::uint16_t port = ntohs(emu::netbios_to_inet(nb_address(hashed, 0)).sin_port);
    EXPECT_LE(20000, port) << hashed;
    EXPECT_GT(32000, port) << hashed;
  }
}

TEST(netbios_carrier, addresses_map_back_to_the_known_name_or_to_a_port_name) {
  io::detail::netbios::nbs::endpoint endpoint(nb_address("velmo", 23), -2);
  // 31605 is where velmo:23 hashes, so the name returns; the third field 2 comes from the -2 given
  // at construction.
  fill_from_system(endpoint, inet("127.0.0.1", 31605));
  EXPECT_EQ("nbs/velmo:23:2", io::detail::to_string(endpoint));

  fill_from_system(endpoint, inet("127.0.0.1", 45678));
  // A port no name of the endpoint hashes to returns as the port name "*45678" with port byte 0.
  EXPECT_EQ("nbs/*45678:0:2", io::detail::to_string(endpoint));
  EXPECT_EQ("127.0.0.1:45678", inet_text(*reinterpret_cast<const sockaddr_in*>(endpoint.data())));

  // The endpoint's name is now *45678, so 31605 no longer matches it and also returns as a port
  // name.
  fill_from_system(endpoint, inet("127.0.0.1", 31605));
  EXPECT_EQ("nbs/*31605:0:2", io::detail::to_string(endpoint));
}
