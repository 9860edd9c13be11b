/*
 * Checks what the IPX and NetBIOS endpoint types hold and how they ride on IPv4 sockets. It covers
 * the native address a caller sees, the sockaddr_in carrier passed to the system, and the library
 * and Windows protocol numbers. It also checks the one length resize accepts, conversions between
 * stream and datagram kinds, and the fixed alternative order of the endpoint and socket variants.
 * Last, it checks that a spec_parse_error thrown through the exception macro is caught by the
 * shared base with its formatted text.
 */
#include <gtest/gtest.h>

#include <boost/variant/get.hpp>
#include <cstring>
#include <functional>
#include <string>

#include "io/detail/endpoint_variant.h"
#include "io/detail/spec_parse_error.h"
#include "io/detail/stream_socket_variant.h"
#include "tests/io_detail/addresses.h"

using io_detail_test::ipx_address;
using io_detail_test::nb_address;
namespace ipx = io::detail::ipx;
namespace netbios = io::detail::netbios;
namespace win = io::detail::win;

// A default SPX endpoint keeps a native IPX address with zeroed net and node. data(), size() and
// capacity() instead expose an IPv4 sockaddr_in, which is what system socket calls see.
TEST(ipx_endpoint, default_value_and_carrier_sizes) {
  const ipx::spx::endpoint endpoint;
  const win::sockaddr_ipx_t& address = endpoint.address();
  EXPECT_EQ(6, address.sa_family);
  EXPECT_EQ(std::string(10, '\0'), std::string(reinterpret_cast<const char*>(address.sa_netnum), 10));
  // The bytes are copied out instead of read as one 16-bit value, so the check fixes their order
  // in memory rather than the host's reading of them.
  unsigned char socket_bytes[2];
  std::memcpy(socket_bytes, &address.sa_socket, 2);
  EXPECT_EQ(0x43, socket_bytes[0]);
  EXPECT_EQ(0x09, socket_bytes[1]);
  EXPECT_EQ(sizeof(sockaddr_in), endpoint.size());
  EXPECT_EQ(sizeof(sockaddr_in), endpoint.capacity());
  EXPECT_EQ(AF_INET, endpoint.data()->sa_family);
}

// The 16-byte name is the default name padded with spaces to 15 bytes, followed by the port 23 as
// the last byte (\x17).
TEST(netbios_endpoint, default_value) {
  const netbios::nbd::endpoint endpoint;
  EXPECT_EQ(17, endpoint.address().snb_family);
  EXPECT_EQ(0, endpoint.address().snb_type);
  EXPECT_EQ(std::string("velmo          \x17", 16), std::string(endpoint.address().snb_name, 16));
  EXPECT_EQ(0, endpoint.protocol_number());
  EXPECT_EQ(sizeof(sockaddr_in), endpoint.size());
}

// Each protocol reports the IPv4 triple used to open its carrier socket next to the Windows triple
// it stands for. For NetBIOS the Windows protocol is the endpoint's protocol number, so -3 comes
// through unchanged.
TEST(protocols, carrier_numbers_for_the_library_and_windows_numbers_kept) {
  struct row {
    int family, type, protocol, windows_family, windows_type, windows_protocol;
  };
  auto check = [](const auto& p, row expected) {
    EXPECT_EQ(expected.family, p.family());
    EXPECT_EQ(expected.type, p.type());
    EXPECT_EQ(expected.protocol, p.protocol());
    EXPECT_EQ(expected.windows_family, p.windows_family());
    EXPECT_EQ(expected.windows_type, p.windows_type());
    EXPECT_EQ(expected.windows_protocol, p.windows_protocol());
  };
  check(ipx::spx::endpoint().protocol(), {AF_INET, SOCK_STREAM, IPPROTO_TCP, 6, 1, 1256});
  check(ipx::ipx::endpoint().protocol(), {AF_INET, SOCK_DGRAM, IPPROTO_UDP, 6, 2, 1000});
  check(netbios::nbs::endpoint().protocol(), {AF_INET, SOCK_STREAM, IPPROTO_TCP, 17, 5, 0});
  check(netbios::nbd::endpoint(nb_address("srv", 23), -3).protocol(), {AF_INET, SOCK_DGRAM, IPPROTO_UDP, 17, 2, -3});
  // Protocols also compare by that number, so two NetBIOS session protocols with different numbers
  // are unequal.
  EXPECT_EQ(netbios::nbs(-3), netbios::nbs::endpoint(nb_address("x", 1), -3).protocol());
  EXPECT_NE(netbios::nbs(-3), netbios::nbs());
}

// Resizing to sizeof(sockaddr_in) changes nothing. Any other length throws the bug exception from
// the type's own source file and leaves the endpoint as it was.
TEST(endpoints, resize_accepts_only_the_carrier_length) {
  ipx::ipx::endpoint ipx_endpoint;
  netbios::nbs::endpoint nbs_endpoint(nb_address("srv", 30), -2);
  const auto ipx_before = ipx_endpoint;
  const auto nbs_before = nbs_endpoint;
  ipx_endpoint.resize(sizeof(sockaddr_in));
  nbs_endpoint.resize(sizeof(sockaddr_in));
  EXPECT_EQ(ipx_before.socket_number(), ipx_endpoint.socket_number());
  EXPECT_EQ(nbs_before, nbs_endpoint);

  struct bad_resize {
    std::function<void()> call;
    const char* text;
    const char* file;
  };
  const bad_resize cases[] = {
      {[&] { ipx_endpoint.resize(14); }, "IPX endpoint is not resizeable", "io/detail/ipx.cpp"},
      {[&] { ipx_endpoint.resize(28); }, "IPX endpoint is not resizeable", "io/detail/ipx.cpp"},
      {[&] { nbs_endpoint.resize(20); }, "netbios endpoint is not resizeable", "io/detail/netbios.cpp"},
  };
  // Each call must throw; reaching ADD_FAILURE means the resize was accepted.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (BUG_exception_shell_t& e) {
      EXPECT_STREQ(c.text, e.what());
      EXPECT_STREQ(c.file, e.exception()->file());
    }
  }
  EXPECT_EQ(nbs_before, nbs_endpoint);
}

TEST(endpoints, conversion_between_stream_and_datagram_keeps_the_address_and_remaps_node_0) {
  const netbios::nbd::endpoint nbd(nb_address("srv", 30), -3);
  const netbios::nbs::endpoint nbs(nbd);
  EXPECT_EQ(nbd.address(), nbs.address());
  EXPECT_EQ(-3, nbs.protocol_number());
  EXPECT_EQ("nbs/srv:30:3", io::detail::to_string(nbs));

  const ipx::ipx::endpoint datagram(ipx_address("00000001", "000000000000", 2400));
  const ipx::spx::endpoint stream(datagram);
  EXPECT_EQ(datagram.address(), stream.address());
  auto carrier_host = [](const auto& endpoint) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(endpoint.data())->sin_addr.s_addr);
  };
  EXPECT_EQ(0x7FFFFFFFu, carrier_host(datagram));
  EXPECT_EQ(0x7F000001u, carrier_host(stream));
}

// which() gives the index of the held alternative, so the expected list fixes the order tcp, spx,
// nbs, udp, ipx, nbd. The stream-only variant also keeps nbs at index 2.
TEST(variants, alternatives_keep_their_order) {
  io::endpoint_list list{boost::asio::ip::udp::endpoint(), netbios::nbs::endpoint(), ipx::ipx::endpoint(),
                         boost::asio::ip::tcp::endpoint(), ipx::spx::endpoint(),     netbios::nbd::endpoint()};
  const int expected[] = {3, 2, 4, 0, 1, 5};
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(expected[i], list[i].which()) << i;
  EXPECT_EQ(2, io::stream_endpoint_variant(netbios::nbs::endpoint()).which());

  // A default socket variant holds the TCP alternative with an empty pointer.
  const io::stream_socket_variant socket;
  EXPECT_EQ(0, socket.which());
  EXPECT_FALSE(boost::get<boost::shared_ptr<io::stream_socket_t<boost::asio::ip::tcp>>>(socket));
}

// The macro formats its message printf-style. Catching the family base and casting exception()
// shows the thrown object is still a spec_parse_error.
TEST(spec_parse_error, is_caught_as_the_family_base_with_its_text) {
  try {
    THROW_D_EXCEPTION(io::spec_parse_error, "unknown protocol name %s", "xyz");
  } catch (d_exception_t_shell_t& e) {
    EXPECT_STREQ("unknown protocol name xyz", e.what());
    EXPECT_NE(nullptr, dynamic_cast<io::spec_parse_error*>(e.exception()));
  }
}
