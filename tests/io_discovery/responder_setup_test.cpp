#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <boost/variant/get.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "io/detail/spec_parser.h"
#include "io/discovery/server.h"
#include "io/pool.h"
#include "tests/io/log_capture.h"
#include "tests/io_discovery/probe.h"

using io_discovery_test::carrier_port;
using io_discovery_test::eventually;
using io_discovery_test::probe_t;
using udp = boost::asio::ip::udp;
namespace ip = boost::asio::ip;

namespace {

using udp_part = io::discovery_descriptor<udp::endpoint>;

udp::endpoint bound_endpoint(const boost::shared_ptr<io::discovery::server>& responder) {
  return boost::get<udp::endpoint>(responder->local_endpoint());
}

TEST(responder, answers_with_the_name_as_given_when_the_local_code_page_cannot_read_it) {
  log_capture_t log;
  io::pool pool(1, "thr");
  // the test process runs in the C locale, where these bytes are no text: the name goes out unchanged
  const std::string name =
      "Gr\xc3\xbc\xc3\x9f"
      "e";
  auto responder = io::discovery::server::create(
      pool.io_service(), udp_part{udp::endpoint(ip::address_v4::loopback(), 0), boost::none}, name.c_str());

  probe_t<udp::endpoint> probe;
  probe.send(
      "GR\xc3\xbc\xc3\x9f"
      "E",
      bound_endpoint(responder));
  auto answer = probe.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(name, answer->text);
}

TEST(responder, shares_its_endpoint_with_a_socket_that_reuses_addresses_and_fails_beside_one_that_does_not) {
  log_capture_t log;
  io::pool pool(1, "thr");
  for (bool other_reuses : {true, false}) {
    boost::asio::io_context loop;
    udp::socket other(loop, udp::v4());
    other.set_option(boost::asio::socket_base::reuse_address(other_reuses));
    other.bind(udp::endpoint(ip::address_v4::loopback(), 0));
    const udp_part part{other.local_endpoint(), boost::none};
    if (other_reuses) {
      EXPECT_NO_THROW(io::discovery::server::create(pool.io_service(), part, "velmo"));
    } else {
      EXPECT_THROW(io::discovery::server::create(pool.io_service(), part, "velmo"), boost::system::system_error);
    }
  }
}

// How many interfaces have joined the group, as the kernel lists them; -1 when the list cannot be read.
int interfaces_in_group(const ip::address_v4& group) {
  std::ifstream list("/proc/net/igmp");
  if (!list) return -1;
  // the list prints the address word as it lies in memory (network order on a little-endian host)
  const auto bytes = group.to_bytes();
  char text[9];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", bytes[3], bytes[2], bytes[1], bytes[0]);
  int count = 0;
  for (std::string word; list >> word;)
    if (word == text) ++count;
  return count;
}

TEST(responder, joins_its_multicast_group_answers_requests_sent_to_it_and_leaves_it) {
  // a group of this process alone, so parallel runs do not see each other's members
  const unsigned pid = static_cast<unsigned>(getpid());
  const ip::address_v4 group(
      ip::address_v4::bytes_type{{239, static_cast<unsigned char>(pid >> 16), static_cast<unsigned char>(pid >> 8),
                                  static_cast<unsigned char>(pid)}});
  // The system delivers a group's datagrams only to sockets bound to the any-address or the group, whatever address
  // the listen endpoint names.
  for (const char* address : {"", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    log_capture_t log;
    io::pool pool(1, "thr");
    const io::server_descriptor_variant listen = io::parse_server_spec(
        pool.io_service(), std::string("ip(") + address + "),port(0),multicast(" + group.to_string() + ")");
    const udp_part part = *boost::get<io::ip_server_descriptor>(listen).discovery;

    // The join goes to loopback: the test must not send membership reports onto a real network.
    boost::shared_ptr<io::discovery::server> responder;
    try {
      responder = io::discovery::server::create(pool.io_service(), part, "velmo", ip::address_v4::loopback());
    } catch (const boost::system::system_error& e) {
      GTEST_SKIP() << "multicast on the loopback interface is not available: " << e.what();
    }
    // texts and log lines name the endpoint as configured
    EXPECT_EQ(part.endpoint.address(), bound_endpoint(responder).address());
    const std::string prefix = "[Discovery/Server] " + io::detail::to_string(part.endpoint) + ": ";
    EXPECT_GE(log.find_ending(prefix + "Join to multicast group " + group.to_string()), 0);
    const int members_before = interfaces_in_group(group);
    EXPECT_NE(0, members_before);

    probe_t<udp::endpoint> probe;
    probe.socket().set_option(ip::multicast::outbound_interface(ip::address_v4::loopback()));
    probe.send("VELMO", udp::endpoint(group, bound_endpoint(responder).port()));
    auto answer = probe.receive();
    ASSERT_TRUE(answer) << "no answer to a request sent to the group";
    EXPECT_EQ("velmo", answer->text);
    EXPECT_EQ(bound_endpoint(responder).port(), answer->from.port());
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(prefix + "Request from ") != std::string::npos &&
             log_capture_t::ends_with(line, ", answering it");
    }));

    responder.reset();
    EXPECT_TRUE(eventually([&] { return log.find_ending(prefix + "dead") >= 0; }));
    const int leave = log.find_ending(prefix + "Leave multicast group");
    EXPECT_GE(leave, 0);
    EXPECT_LT(leave, log.find_ending(prefix + "dead"));
    if (members_before > 0) {
      EXPECT_EQ(0, interfaces_in_group(group));
    }
  }
}

}  // namespace
