// No write of a pair waits for its peer's delayed acknowledgement: every link, accepted or connected, framed,
// compressed or raw, writes without delay, and what one read makes ready leaves in one write rather than one small
// write behind another.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "io_proto/text_protocol_layer_test_access.h"
#include "proxy/proxy_fixture.h"
#include "support/byte_streams.h"
#include "support/run_on.h"
#include "support/transport_test_access.h"

namespace {

using namespace proxy_test;
using io::transport_layer_test_access;
using io::proto::text_protocol_layer_test_access;

enum class link_mode { plain, compressed, raw };

struct mode_case {
  const char* name;
  link_mode mode;
  // What both peers offer: with "CRYPT" the links go raw (and splice), with "COMP" they are compressed.
  const char* filters;
};

class prompt_writes_test : public proxy_fixture, public ::testing::WithParamInterface<mode_case> {
 protected:
  void SetUp() override {
    start();
    pair = join_with(io::proto::text_protocol_layer_options());
    ASSERT_NO_FATAL_FAILURE(authorise(*pair, "3 0", GetParam().filters));
  }

  // What the server reads of the agent's bytes, as they were before the link's encoding.
  std::string server_reads(std::size_t size) {
    return GetParam().mode == link_mode::compressed ? inflated(pair->server, server_codec, size)
                                                    : pair->server.reads(size);
  }
  std::string agent_reads(std::size_t size) {
    return GetParam().mode == link_mode::compressed ? inflated(pair->agent, agent_codec, size)
                                                    : pair->agent.reads(size);
  }
  void agent_writes(const std::string& plain) {
    pair->agent.writes(GetParam().mode == link_mode::compressed ? agent_codec.deflate_sync(plain) : plain);
  }
  void server_writes(const std::string& plain) {
    pair->server.writes(GetParam().mode == link_mode::compressed ? server_codec.deflate_sync(plain) : plain);
  }

  template <typename Read>
  static auto on_transport(const boost::shared_ptr<io::proto::text_protocol_layer>& link, Read read) {
    return test_support::run_on(link->strand(),
                                [&] { return read(*text_protocol_layer_test_access::transport(*link)); });
  }

  std::unique_ptr<pair_t> pair;
  stack_test::zlib_peer_codec_t agent_codec;
  stack_test::zlib_peer_codec_t server_codec;
};

TEST_P(prompt_writes_test, every_link_of_a_pair_writes_without_waiting_for_acknowledgements) {
  // A command each way (raw: bytes), so that both links are in their final mode, the raw ones spliced.
  const std::string up = GetParam().mode == link_mode::raw ? "bytes up" : "1 HELLO up\r\n";
  const std::string down = GetParam().mode == link_mode::raw ? "bytes down" : "2 HELLO down\r\n";
  agent_writes(up);
  ASSERT_EQ(up, server_reads(up.size()));
  server_writes(down);
  ASSERT_EQ(down, agent_reads(down.size()));
  const auto no_delay = [](const io::transport_layer& transport) {
    return transport_layer_test_access::no_delay(transport);
  };
  EXPECT_EQ(std::optional<bool>(true), on_transport(proxy_connection_test_access::agent_link(*own), no_delay))
      << "the accepted agent link";
  EXPECT_EQ(std::optional<bool>(true), on_transport(proxy_connection_test_access::server_link(*own), no_delay))
      << "the connected server link";
}

// Framed links only: raw bytes pass below the layers, a splice per read.
class one_write_test : public prompt_writes_test {};

TEST_P(one_write_test, commands_that_arrive_in_one_read_leave_in_one_write) {
  const auto sends = [](const io::transport_layer& transport) { return transport_layer_test_access::sends(transport); };
  const auto server_link = proxy_connection_test_access::server_link(*own);
  const auto agent_link = proxy_connection_test_access::agent_link(*own);

  // One write of the agent's is one read of the proxy's on loopback.
  const std::uint32_t to_server = on_transport(server_link, sends);
  agent_writes("1 HELLO a\r\n2 HELLO b\r\n3 HELLO c\r\n");
  const std::string relayed = "1 HELLO a\r\n2 HELLO b\r\n3 HELLO c\r\n";
  ASSERT_EQ(relayed, server_reads(relayed.size()));
  EXPECT_EQ(to_server + 1, on_transport(server_link, sends)) << "toward the server";

  // The other way, with an answer of the proxy's own ("PONG") behind the relayed commands on the server link.
  const std::uint32_t to_agent = on_transport(agent_link, sends);
  const std::uint32_t to_server_again = on_transport(server_link, sends);
  server_writes("2 HELLO x\r\n3 PING 9\r\n4 HELLO y\r\n");
  const std::string to_the_agent = "2 HELLO x\r\n3 HELLO y\r\n";
  ASSERT_EQ(to_the_agent, agent_reads(to_the_agent.size()));
  EXPECT_EQ(0u, server_reads(std::string("4 PONG 9 ").size()).find("4 PONG 9 "));
  EXPECT_EQ(to_agent + 1, on_transport(agent_link, sends)) << "toward the agent";
  EXPECT_EQ(to_server_again + 1, on_transport(server_link, sends)) << "the proxy's answer to the server";
}

const mode_case plain{"plain", link_mode::plain, "NONE"};
const mode_case compressed{"compressed", link_mode::compressed, "COMP"};
const mode_case raw{"raw", link_mode::raw, "CRYPT"};

std::string name_of(const ::testing::TestParamInfo<mode_case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(modes, prompt_writes_test, ::testing::Values(plain, compressed, raw), name_of);
INSTANTIATE_TEST_SUITE_P(modes, one_write_test, ::testing::Values(plain, compressed), name_of);

}  // namespace
