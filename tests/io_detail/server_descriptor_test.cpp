/*
 * Checks the IP, IPX and NetBIOS server descriptors as describe() prints them: the name, the
 * listening endpoint, then any discovery endpoint and multicast group, joined by '|'. It covers
 * defaults, deep copies of the optional discovery part, the empty-name rule of set_name, and when
 * enable_discovery takes its copy of the local endpoint.
 */
#include "io/detail/server_descriptor.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/variant/get.hpp>

#include "io/detail/netbios_server_spec.h"
#include "tests/io_detail/addresses.h"
#include "tests/io_detail/descriptor_text.h"

using io_detail_test::describe;
using io_detail_test::nb_address;

// The default variant is the IP descriptor, whose TCP endpoint has port 0, unlike the 2193 that a
// parsed "ip()" gets.
TEST(server_descriptor, defaults_of_the_three_families) {
  const io::server_descriptor_variant variant;
  ASSERT_EQ(0, variant.which());
  EXPECT_EQ("velmo|tcp/0.0.0.0:0", describe(variant));
  EXPECT_EQ("velmo|spx/00000000.000000000000:2371", describe(io::ipx_server_descriptor()));
  const io::netbios_server_descriptor netbios;
  EXPECT_EQ("velmo|nbs/velmo:23:0", describe(netbios));
  EXPECT_EQ(nb_address("velmo", 23), netbios.local.address());
}

TEST(server_descriptor, copies_are_deep_and_keep_what_is_absent_absent) {
  io::ip_server_descriptor original;
  original.local = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.1"), 2193);
  original.enable_discovery();
  original.discovery->multicast_group =
      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("231.0.0.1"), 2193);
  // Resetting the group on the copy must leave the original's group set, which shows the copy
  // holds its own discovery object.
  io::server_descriptor_variant copy = original;
  EXPECT_EQ(describe(original), describe(copy));
  EXPECT_EQ("velmo|tcp/10.0.0.1:2193|udp/10.0.0.1:2193|udp/231.0.0.1:2193", describe(copy));

  boost::get<io::ip_server_descriptor>(copy).discovery->multicast_group.reset();
  EXPECT_EQ("velmo|tcp/10.0.0.1:2193|udp/10.0.0.1:2193", describe(copy));
  EXPECT_TRUE(original.discovery->multicast_group);

  io::ip_server_descriptor without_group;
  without_group.enable_discovery();
  const io::ip_server_descriptor copied_without_group(without_group);
  ASSERT_TRUE(copied_without_group.discovery);
  EXPECT_FALSE(copied_without_group.discovery->multicast_group);
  // A descriptor without discovery copies as one without discovery.
  EXPECT_FALSE(io::ip_server_descriptor(io::ip_server_descriptor()).discovery);
}

TEST(server_descriptor, set_name_ignores_an_empty_name) {
  io::ipx_server_descriptor descriptor;
  descriptor.set_name("");
  EXPECT_EQ("velmo", descriptor.name);
  descriptor.set_name("srv");
  descriptor.set_name("");
  EXPECT_EQ("srv", descriptor.name);
}

// enable_discovery copies the local endpoint each time it is called. The first copy kept socket
// 2371; the second call picks up 9.
TEST(server_descriptor, enable_discovery_copies_the_local_endpoint_of_the_moment) {
  io::ipx_server_descriptor ipx;
  ipx.enable_discovery();
  ipx.local.set_socket_number(9);
  ipx.enable_discovery();
  EXPECT_EQ("velmo|spx/00000000.000000000000:9|ipx/00000000.000000000000:9", describe(ipx));

  io::netbios_server_descriptor netbios;
  netbios.local = io::detail::netbios::nbs::endpoint(nb_address("srv", 30), -2);
  // The member enable_discovery copies name and port but leaves the discovery endpoint with
  // protocol number 0, dropping the -2.
  netbios.enable_discovery();
  EXPECT_EQ(nb_address("srv", 30), netbios.discovery->endpoint.address());
  EXPECT_EQ(0, netbios.discovery->endpoint.protocol_number());
  // The grammar's own discovery property brings the LANA along.
  io::detail::netbios::enable_discovery(netbios);
  EXPECT_EQ(-2, netbios.discovery->endpoint.protocol_number());
  EXPECT_EQ("velmo|nbs/srv:30:2|nbd/srv:30:2", describe(netbios));
}

// Index 0 is the default alternative, index 1 the IPX datagram descriptor, and index 2 the NetBIOS
// datagram one.
TEST(server_descriptor, discovery_variant_alternatives_keep_their_order) {
  EXPECT_EQ(0, io::discovery_descriptor_variant().which());
  EXPECT_EQ(1, io::discovery_descriptor_variant(io::discovery_descriptor<io::detail::ipx::ipx::endpoint>()).which());
  EXPECT_EQ(2,
            io::discovery_descriptor_variant(io::discovery_descriptor<io::detail::netbios::nbd::endpoint>()).which());
}
