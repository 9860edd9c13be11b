#pragma once

// Linux has neither IPX nor NetBIOS: their Windows-shaped addresses travel over IPv4 loopback. This unit holds
// those addresses, the Windows numbers that describe them, and the mapping to the IPv4 carrier and back.

#include <netinet/in.h>

#include <cstdint>

namespace io::detail {

// Windows Sockets numbers of the emulated families: shown in texts and tests, never handed to socket().
namespace win {

constexpr int af_ipx = 6;
constexpr int af_netbios = 17;
constexpr int sock_stream = 1;
constexpr int sock_dgram = 2;
constexpr int sock_seqpacket = 5;
constexpr int nsproto_ipx = 1000;
constexpr int nsproto_spx = 1256;

// SOCKADDR_IPX. The socket number is kept as the native value of the number written in a spec, not swapped.
struct sockaddr_ipx_t {
  std::uint16_t sa_family;
  std::uint8_t sa_netnum[4];
  std::uint8_t sa_nodenum[6];
  std::uint16_t sa_socket;
};
static_assert(sizeof(sockaddr_ipx_t) == 14, "SOCKADDR_IPX is 14 bytes");

// SOCKADDR_NB. Bytes 0..14 of the name are the blank-padded NetBIOS name, byte 15 is its port (suffix) byte.
struct sockaddr_nb_t {
  std::int16_t snb_family;
  std::uint16_t snb_type;
  char snb_name[16];
};
static_assert(sizeof(sockaddr_nb_t) == 20, "SOCKADDR_NB is 20 bytes");

bool operator==(const sockaddr_ipx_t& a, const sockaddr_ipx_t& b);
inline bool operator!=(const sockaddr_ipx_t& a, const sockaddr_ipx_t& b) {
  return !(a == b);
}
bool operator<(const sockaddr_ipx_t& a, const sockaddr_ipx_t& b);
bool operator==(const sockaddr_nb_t& a, const sockaddr_nb_t& b);
inline bool operator!=(const sockaddr_nb_t& a, const sockaddr_nb_t& b) {
  return !(a == b);
}
bool operator<(const sockaddr_nb_t& a, const sockaddr_nb_t& b);

}  // namespace win

namespace emu {

// IPX node 0 means "this host": a stream connects to or listens on 127.0.0.1, while a datagram endpoint at node 0
// binds to and sends to 127.255.255.255, so it hears every broadcast to its socket number and stays on loopback.
enum class carrier_kind { stream, datagram };

// NetBIOS names are hashed into this port range, below the Linux ephemeral range.
constexpr std::uint16_t netbios_first_port = 20000;
constexpr std::uint16_t netbios_port_count = 12000;

// Node 0 -> 127.0.0.1 (stream) or 127.255.255.255 (datagram); broadcast node -> 127.255.255.255; any other node
// -> 127.n3.n4.n5. The port is the socket number as written.
sockaddr_in ipx_to_inet(const win::sockaddr_ipx_t& address, carrier_kind kind);
// a.b.c.d:p -> network 00000000, node 000000bcd, socket p; 0.0.0.0 (an unbound socket) gives node 0.
win::sockaddr_ipx_t ipx_from_inet(const sockaddr_in& inet);

// 20000 + FNV-1a-32 of the 16 name bytes (port byte included) mod 12000.
std::uint16_t netbios_name_port(const char (&name)[16]);
// 127.0.0.1 at the name's port; the name "*<port>" stands for that port itself, so an address that no name maps
// to can be printed and used again.
sockaddr_in netbios_to_inet(const win::sockaddr_nb_t& address);
// The hash cannot be reversed: known is kept when it maps to inet, otherwise the name becomes "*<port>" with
// port byte 0.
win::sockaddr_nb_t netbios_from_inet(const sockaddr_in& inet, const win::sockaddr_nb_t& known);

}  // namespace emu
}  // namespace io::detail
