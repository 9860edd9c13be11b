// The form of a download answer is fixed when the answer begins: a version the agent lowers while the answer
// streams changes nothing in how that answer ends.

#include <gtest/gtest.h>

#include <string>

#include "io/strand.h"
#include "proxy/proxy_connection_test_access.h"
#include "proxy/proxy_fixture.h"
#include "support/eventually.h"
#include "support/run_on.h"

namespace {

using namespace proxy_test;

TEST_F(proxy_fixture, a_ranged_answer_is_acknowledged_though_the_agent_lowers_the_version_while_it_streams) {
  start();
  const auto pair = join_with(io::proto::text_protocol_layer_options());
  authorise(*pair);
  announce(*pair, 2);
  pair->agent.sends(update_request("lst", "111"));
  EXPECT_EQ("1 " + update_request("lst", "111"), pair->server.command());
  const int answer_seq = pair->server.seq++;
  pair->server.writes(std::to_string(answer_seq) + " SRS_UPDATE T5 9 R0:5 S16\r\nhel");
  // The answer has begun at the proxy before the agent's new version can reach it.
  const auto server_link = proxy_connection_test_access::server_link(*own);
  ASSERT_TRUE(test_support::eventually(
      [&] { return test_support::run_on(server_link->strand(), [&] { return !server_link->between_commands(); }); }));
  pair->agent.sends("PROTOCOL 2 8 NONE\r\n");
  EXPECT_EQ("2 PROTOCOL 2 8 NONE\r\n", pair->server.line());
  pair->server.writes("lo\r\n");
  EXPECT_EQ("3 ACK_RANGE " + std::to_string(answer_seq) + " R0:5\r\n", pair->server.line());
  // The first range is no whole download: nothing goes to the agent, and the server is asked for nothing again.
  EXPECT_EQ("", pair->agent.within(quiet));
  EXPECT_EQ("", pair->server.within(quiet));
}

}  // namespace
