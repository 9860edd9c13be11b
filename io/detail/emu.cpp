/*
 * Compares the emulated Windows addresses and maps them onto IPv4 loopback carriers and back. An
 * IPX node maps to 127.x.y.z from its last three bytes, and all-zero or all-one nodes go to
 * loopback or the loopback broadcast. A NetBIOS name hashes into a port range, except a "*<port>"
 * name, which names its port directly. netbios_from_inet uses that form to give any carrier port a
 * name that maps back to it.
 */
#include "io/detail/emu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace io::detail {
namespace win {

bool operator==(const sockaddr_ipx_t& a, const sockaddr_ipx_t& b) {
  return a.sa_family == b.sa_family && std::memcmp(a.sa_netnum, b.sa_netnum, sizeof a.sa_netnum) == 0 &&
         std::memcmp(a.sa_nodenum, b.sa_nodenum, sizeof a.sa_nodenum) == 0 && a.sa_socket == b.sa_socket;
}

bool operator<(const sockaddr_ipx_t& a, const sockaddr_ipx_t& b) {
  // Network and node are compared bytewise with memcmp, so the first differing byte decides;
  // socket and then family break ties.
  if (int order = std::memcmp(a.sa_netnum, b.sa_netnum, sizeof a.sa_netnum)) return order < 0;
  if (int order = std::memcmp(a.sa_nodenum, b.sa_nodenum, sizeof a.sa_nodenum)) return order < 0;
  return std::tie(a.sa_socket, a.sa_family) < std::tie(b.sa_socket, b.sa_family);
}

bool operator==(const sockaddr_nb_t& a, const sockaddr_nb_t& b) {
  return a.snb_family == b.snb_family && a.snb_type == b.snb_type &&
         std::memcmp(a.snb_name, b.snb_name, sizeof a.snb_name) == 0;
}

bool operator<(const sockaddr_nb_t& a, const sockaddr_nb_t& b) {
  if (int order = std::memcmp(a.snb_name, b.snb_name, sizeof a.snb_name)) return order < 0;
  return std::tie(a.snb_type, a.snb_family) < std::tie(b.snb_type, b.snb_family);
}

}  // namespace win

namespace emu {

namespace {

constexpr std::uint32_t loopback_broadcast = 0x7FFFFFFF;  // 127.255.255.255
constexpr std::size_t netbios_name_length = 15;

sockaddr_in make_inet(std::uint32_t host_address, std::uint16_t port) {
  sockaddr_in inet{};
  inet.sin_family = AF_INET;
  inet.sin_port = htons(port);
  inet.sin_addr.s_addr = htonl(host_address);
  return inet;
}

bool same_inet(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

template <std::size_t N>
bool all_bytes_are(const std::uint8_t (&bytes)[N], std::uint8_t value) {
  return std::all_of(bytes, bytes + N, [value](std::uint8_t b) { return b == value; });
}

// Reads the port of a "*<port>" name: one to five digits after the star, then only blanks.
bool unmapped_name_port(const char (&name)[16], std::uint16_t& port) {
  if (name[0] != '*') return false;
  std::size_t end = 1;
  unsigned long value = 0;
  // The end <= 5 test allows five digits at most: "*123456" stops after "12345" and then fails,
  // because '6' is not a blank.
  while (end < netbios_name_length && name[end] >= '0' && name[end] <= '9' && end <= 5) {
    value = value * 10 + static_cast<unsigned long>(name[end] - '0');
    ++end;
  }
  // A name with no digit, or with a value above 65535 such as 99999, is not a port name.
  if (end == 1 || value > 0xFFFF) return false;
  // Bytes up to index 14 must be blank; byte 15, the port byte, is never looked at.
  for (std::size_t i = end; i < netbios_name_length; ++i) {
    if (name[i] != ' ') return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

sockaddr_in ipx_to_inet(const win::sockaddr_ipx_t& address, carrier_kind kind) {
  const auto& node = address.sa_nodenum;
  std::uint32_t host;
  if (all_bytes_are(node, 0x00)) {
    host = kind == carrier_kind::stream ? INADDR_LOOPBACK : loopback_broadcast;
  } else if (all_bytes_are(node, 0xFF)) {
    host = loopback_broadcast;
  } else {
    // Node 00 00 00 0A 0B 0C gives 127.10.11.12. The first three node bytes are dropped, so nodes
    // that differ only there share a carrier address.
    host = 0x7F000000u | std::uint32_t{node[3]} << 16 | std::uint32_t{node[4]} << 8 | node[5];
  }
  return make_inet(host, address.sa_socket);
}

win::sockaddr_ipx_t ipx_from_inet(const sockaddr_in& inet) {
  win::sockaddr_ipx_t address{};
  address.sa_family = win::af_ipx;
  std::uint32_t host = ntohl(inet.sin_addr.s_addr);
  if (host != INADDR_ANY) {
    address.sa_nodenum[3] = static_cast<std::uint8_t>(host >> 16);
    address.sa_nodenum[4] = static_cast<std::uint8_t>(host >> 8);
    address.sa_nodenum[5] = static_cast<std::uint8_t>(host);
  }
  address.sa_socket = ntohs(inet.sin_port);
  return address;
}

std::uint16_t netbios_name_port(const char (&name)[16]) {
  std::uint32_t hash = 2166136261u;
  for (char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  // Results fall in the range 20000 to 31999.
  return static_cast<std::uint16_t>(netbios_first_port + hash % netbios_port_count);
}

sockaddr_in netbios_to_inet(const win::sockaddr_nb_t& address) {
  std::uint16_t port;
  // A "*<port>" name skips the hash, so "*80" maps to port 80.
  if (!unmapped_name_port(address.snb_name, port)) port = netbios_name_port(address.snb_name);
  return make_inet(INADDR_LOOPBACK, port);
}

win::sockaddr_nb_t netbios_from_inet(const sockaddr_in& inet, const win::sockaddr_nb_t& known) {
  // known comes back only when its mapping equals inet in family, port and address.
  if (same_inet(netbios_to_inet(known), inet)) return known;
  win::sockaddr_nb_t address{};
  address.snb_family = win::af_netbios;
  address.snb_type = 0;
  // The blank padding stays after the digits, so the name reads back through the star form: port
  // 8080 gives "*8080" followed by ten blanks.
  std::memset(address.snb_name, ' ', netbios_name_length);
  char digits[8];
  int length = std::snprintf(digits, sizeof digits, "*%u", unsigned{ntohs(inet.sin_port)});
  std::memcpy(address.snb_name, digits, static_cast<std::size_t>(length));
  address.snb_name[netbios_name_length] = 0;
  return address;
}

}  // namespace emu
}  // namespace io::detail
