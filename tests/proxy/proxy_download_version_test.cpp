// The form of a download answer is fixed when the answer begins: a version the agent lowers while the answer
// streams changes nothing in how that answer ends.

#include <gtest/gtest.h>

#include <string>

#include "proxy/proxy_fixture.h"

namespace {

using namespace proxy_test;

TEST_F(proxy_fixture, a_ranged_answer_is_acknowledged_though_the_agent_lowers_the_version_while_it_streams) {
  start();
  const auto pair = join();
  authorise(*pair);
  announce(*pair, 2);
  pair->agent.sends(update_request("lst", "111"));
  EXPECT_EQ("1 " + update_request("lst", "111"), pair->server.command());
  const int answer_seq = pair->server.seq++;
  pair->server.writes(std::to_string(answer_seq) + " SRS_UPDATE T5 9 R0:5 S16\r\nhel");
  pair->agent.sends("PROTOCOL 2 8 NONE\r\n");
  EXPECT_EQ("2 PROTOCOL 2 8 NONE\r\n", pair->server.line());
  pair->server.writes("lo\r\n");
  EXPECT_EQ("3 ACK_RANGE " + std::to_string(answer_seq) + " R0:5\r\n", pair->server.line());
  // The first range is no whole download: nothing goes to the agent, and the server is asked for nothing again.
  EXPECT_EQ("", pair->agent.within(quiet));
  EXPECT_EQ("", pair->server.within(quiet));
}

}  // namespace
