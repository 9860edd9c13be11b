#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <boost/variant/get.hpp>
#include <string>

#include "io/discovery/server.h"
#include "io/pool.h"
#include "tests/io/log_capture.h"
#include "tests/io_detail/addresses.h"
#include "tests/io_discovery/probe.h"

using io_discovery_test::carrier_port;
using io_discovery_test::eventually;
using io_discovery_test::probe_t;
namespace ipx = io::detail::ipx;
namespace netbios = io::detail::netbios;
using udp = boost::asio::ip::udp;

namespace {

// Each kind: where its responder binds (a free port), and where a probe sends so that the responder hears it.
struct udp_kind {
  using endpoint = udp::endpoint;
  static constexpr bool broadcast = false;
  static endpoint bind_at() { return endpoint(boost::asio::ip::address_v4::loopback(), 0); }
  static endpoint send_to(const endpoint& bound) { return bound; }
};

// Bound at node 0, an IPX responder hears the broadcasts to its socket number.
struct ipx_kind {
  using endpoint = ipx::ipx::endpoint;
  static constexpr bool broadcast = true;
  static endpoint bind_at() { return endpoint(io_detail_test::ipx_address("00000000", "000000000000", 0)); }
  static endpoint send_to(const endpoint& bound) {
    return endpoint(io_detail_test::ipx_address("00000000", "ffffffffffff", bound.socket_number()));
  }
};

// "*0" names port 0: the system picks a free port, and the bound socket reads back as "*<port>".
struct nbd_kind {
  using endpoint = netbios::nbd::endpoint;
  static constexpr bool broadcast = false;
  static endpoint bind_at() { return endpoint(io_detail_test::nb_address("*0", 0), -1); }
  static endpoint send_to(const endpoint& bound) { return bound; }
};

template <typename Kind>
class responder_test : public ::testing::Test {
 protected:
  using endpoint = typename Kind::endpoint;

  boost::shared_ptr<io::discovery::server> create(const char* name) {
    io::discovery_descriptor<endpoint> part;
    part.endpoint = Kind::bind_at();
    return io::discovery::server::create(pool_.io_service(), io::discovery_descriptor_variant(part), name);
  }

  log_capture_t log_;
  io::pool pool_{2, "thr"};
};

using kinds = ::testing::Types<udp_kind, ipx_kind, nbd_kind>;
TYPED_TEST_SUITE(responder_test, kinds);

TYPED_TEST(responder_test, answers_any_and_own_name_skips_others_and_survives_an_oversized_request) {
  using endpoint = typename TypeParam::endpoint;
  boost::shared_ptr<io::discovery::server> responder = this->create("Velmo-1");
  const endpoint bound = boost::get<endpoint>(responder->local_endpoint());
  const unsigned port = carrier_port(bound);
  ASSERT_NE(0u, port);
  const endpoint target = TypeParam::send_to(bound);
  const std::string log_name = io::detail::to_string(TypeParam::bind_at());
  EXPECT_GE(this->log_.find_ending("[Discovery/Server] " + log_name + ": Starts listen"), 0);

  probe_t<endpoint> probe;
  if (TypeParam::broadcast) probe.socket().set_option(boost::asio::socket_base::broadcast(true));

  // answered: any server, and this one by name with ASCII case folded; the answer comes from the discovery socket
  for (const std::string request : {"", "vELMO-1"}) {
    probe.send(request, target);
    auto answer = probe.receive();
    ASSERT_TRUE(answer) << "no answer to \"" << request << "\"";
    EXPECT_EQ("Velmo-1", answer->text);
    EXPECT_EQ(port, carrier_port(answer->from));
  }

  // skipped: another name, and a request of the longest size, read whole; then one too long, dropped
  probe.send("Velmo-12", target);
  probe.send(std::string(256, 'a'), target);
  probe.send(std::string(300, 'b'), target);
  // still answering: this answer is the next datagram, so none of the three before it was answered
  probe.send("", target);
  auto answer = probe.receive();
  ASSERT_TRUE(answer) << "the responder stopped answering";
  EXPECT_EQ("Velmo-1", answer->text);
  EXPECT_EQ(0u, probe.waiting());

  // requests count answered or not; the dropped one does not; every answer is the name
  EXPECT_TRUE(eventually([&] { return responder->bytes_sent() == 3 * 7u; })) << responder->bytes_sent();
  EXPECT_EQ(7u + 8u + 256u, responder->bytes_received());

  const std::string prefix = "[Discovery/Server] " + log_name + ": ";
  const std::vector<std::string> lines = this->log_.lines();
  auto count = [&](const std::string& start, const std::string& end) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(start) != std::string::npos && log_capture_t::ends_with(line, end);
    });
  };
  EXPECT_EQ(3, count(prefix + "Request from ", ", answering it"));
  EXPECT_EQ(2, count(prefix + "Request from ", ", skip it"));
  EXPECT_EQ(1, count(prefix, "Server read operation failed because of Message too long"));
  EXPECT_EQ(-1, this->log_.find_ending("Abort future read operations"));

  responder.reset();
  EXPECT_TRUE(eventually([&] { return this->log_.find_ending(prefix + "dead") >= 0; }));
  EXPECT_EQ(-1, this->log_.find_ending("Leave multicast group"));
}

}  // namespace
