// Agents and a server through the real proxy: what passes, renumbered or rebuilt, what the proxy answers or
// swallows, and how the negotiation sets the links.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "proxy/proxy_fixture.h"
#include "support/eventually.h"

namespace {

using namespace proxy_test;

bool ends_with_line_end(const std::string& text) {
  return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

// "1 PONG 77" followed by the time in 100-nanosecond units since 1601: 19 digits, 63... to 69... in our era.
bool is_timed_pong(const std::string& line) {
  const std::string prefix = "1 PONG 77 6";
  if (line.size() != prefix.size() + 18 + 2 || line.compare(0, prefix.size(), prefix) != 0) return false;
  if (line[prefix.size()] < '3') return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + 18; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  return ends_with_line_end(line);
}

TEST_F(proxy_fixture, each_link_numbers_what_it_carries_without_gaps_for_what_the_proxy_keeps) {
  start();
  const auto pair = join();
  authorise(*pair);
  peer_t& agent = pair->agent;
  peer_t& server = pair->server;

  agent.sends("HELLO a  b\r\n");
  agent.sends("PONG 1\r\n");
  agent.sends("ALIVE 10 0 update\r\n");
  agent.sends("ACK_RANGE 3 R0:5\r\n");
  agent.sends(with_body("WORLD x", "abc"));
  agent.sends("BYE\r\n");
  const std::string to_server = "1 HELLO a  b\r\n2 " + with_body("WORLD x", "abc") + "3 BYE\r\n";
  EXPECT_EQ(to_server, server.reads(to_server.size()));

  server.sends("GOTIT\r\n");
  server.sends("PING 9\r\n");
  server.sends(with_body("SIGNATURE s", "xy"));
  const std::string to_agent = "2 GOTIT\r\n3 " + with_body("SIGNATURE s", "xy");
  EXPECT_EQ(to_agent, agent.reads(to_agent.size()));
  // The proxy's answer takes the server link's next number.
  EXPECT_EQ(0u, server.line().find("4 PONG 9 ")) << "numbered after the relayed commands";
  EXPECT_EQ("", agent.within(quiet) + server.within(quiet)) << "nothing else on either link";
}

TEST_F(proxy_fixture, the_agents_state_reaches_the_server_rebuilt_without_its_body) {
  start();
  const auto pair = join();
  authorise(*pair);
  pair->agent.sends(with_body("ANF_STATE lin-64  a%Sb", "body"));
  pair->agent.sends("GOTIT\r\n");
  const std::string to_server = "1 ANF_STATE lin-64 a%Sb\r\n2 GOTIT\r\n";
  EXPECT_EQ(to_server, pair->server.reads(to_server.size()));
}

TEST_F(proxy_fixture, configurations_reach_the_agent_under_the_numbers_of_its_open_requests) {
  start();
  const auto pair = join();
  authorise(*pair);
  pair->agent.sends("GETCONFIG 5 a\r\n");
  pair->agent.sends("GETCONFIG 6 b\r\n");
  const std::string requests = "1 GETCONFIG 5 a\r\n2 GETCONFIG 6 b\r\n";
  EXPECT_EQ(requests, pair->server.reads(requests.size()));
  // Answered in the other order, one with a body the agent does not get.
  pair->server.sends("CONFIG 70 6 x%Sy\r\n");
  pair->server.sends(with_body("CONFIG 71 5 z", "conf"));
  pair->server.sends("CONFIG 72 5 z\r\n");
  const std::string to_agent = "2 CONFIG 2 6 x%Sy\r\n3 CONFIG 1 5 z\r\n4 CONFIG -1 5 z\r\n";
  EXPECT_EQ(to_agent, pair->agent.reads(to_agent.size()));
}

enum class link_mode { plain, compressed, raw };

struct negotiation_case {
  const char* what;
  std::string agent_protocol;
  std::string server_protocol;
  link_mode mode;
  // The negotiated version is 2.4 or later.
  bool timed_pong;
};

void PrintTo(const negotiation_case& c, std::ostream* out) {
  *out << c.what;
}

class link_negotiation_test : public proxy_fixture, public ::testing::WithParamInterface<negotiation_case> {};

// After the "AUTHORIZE" answer each link carries what both peers offered: compressed, raw, or plain; the server's
// "PING" is answered with the time only from 2.4.
TEST_P(link_negotiation_test, both_peers_protocols_decide_the_version_and_the_mode_of_both_links) {
  const negotiation_case& c = GetParam();
  start();
  const auto pair = join();
  peer_t& agent = pair->agent;
  peer_t& server = pair->server;
  agent.sends("PROTOCOL " + c.agent_protocol + "\r\n");
  EXPECT_EQ("0 PROTOCOL " + c.agent_protocol + "\r\n", server.line());
  server.sends("PROTOCOL " + c.server_protocol + "\r\n");
  server.sends("AUTHORIZE OK\r\n");
  EXPECT_EQ("0 PROTOCOL " + c.server_protocol + "\r\n", agent.line());
  EXPECT_EQ("1 AUTHORIZE OK\r\n", agent.line()) << "the answer itself is never transformed";

  const std::string ping = "2 PING 77\r\n";
  const std::string gotit = "1 GOTIT\r\n";
  if (c.mode == link_mode::raw) {
    server.writes(ping);
    EXPECT_EQ(ping, agent.reads(ping.size()));
    agent.writes(gotit);
    EXPECT_EQ(gotit, server.reads(gotit.size()));
    EXPECT_EQ("", server.within(quiet)) << "a raw link's PING is not the proxy's to answer";
    return;
  }
  stack_test::zlib_peer_codec_t server_codec;
  stack_test::zlib_peer_codec_t agent_codec;
  const bool compressed = c.mode == link_mode::compressed;
  // The next line the server receives, decompressed where the link is.
  const auto server_receives = [&] {
    std::string got;
    while (!ends_with_line_end(got) && got.size() < 64) {
      const std::string bytes = server.reads(1);
      if (bytes.empty()) break;
      if (!compressed)
        got += bytes;
      else if (!server_codec.inflate_some(bytes, got))
        break;
    }
    return got;
  };
  server.writes(compressed ? server_codec.deflate_sync(ping) : ping);
  const std::string pong = server_receives();
  EXPECT_TRUE(c.timed_pong ? is_timed_pong(pong) : pong == "1 PONG 77\r\n") << "the proxy's answer: " << pong;
  agent.writes(compressed ? agent_codec.deflate_sync(gotit) : gotit);
  EXPECT_EQ("2 GOTIT\r\n", server_receives()) << "the agent's command";
}

INSTANTIATE_TEST_SUITE_P(
    cases, link_negotiation_test,
    ::testing::Values(
        negotiation_case{"compression agreed", "3 0 COMP,CRYPT", "2 9 COMP", link_mode::compressed, true},
        negotiation_case{"compression agreed below 2.4", "2 3 COMP", "3 0 COMP,CRYPT", link_mode::compressed, false},
        negotiation_case{"encryption agreed", "2 3 COMP,CRYPT", "2 9 CRYPT,COMP", link_mode::raw, false},
        negotiation_case{"the agent's two parameters agree to everything", "3 0", "2 3 CRYPT", link_mode::raw, false},
        negotiation_case{"names in other letters agree to nothing", "3 0 comp,crypt", "2 4 COMP,CRYPT",
                         link_mode::plain, true},
        negotiation_case{"nothing offered", "2 4 NONE", "3 0 NONE", link_mode::plain, true},
        negotiation_case{"below 2.4", "2 3 NONE", "3 0 NONE", link_mode::plain, false}));

// After an agent's installation both links are one byte stream: nothing in it is framed, renumbered or answered,
// and no keep-alive lands in it.
TEST_F(proxy_fixture, after_an_agents_install_bytes_pass_unchanged_both_ways_and_no_ping_lands_in_them) {
  start();
  const milliseconds ping_period(100);
  io::proto::text_protocol_layer_options options;
  options.agent_ping_period = boost::posix_time::milliseconds(ping_period.count());
  const auto joined = join_with(options);
  pair_t& pair = *joined;
  authorise(pair);
  // The keep-alive runs on the authorised link.
  EXPECT_EQ(0u, pair.agent.line().find("2 PING "));

  pair.agent.sends("INSTALL pkg\r\n");
  EXPECT_EQ("1 INSTALL pkg\r\n", pair.server.line());
  // Whatever "PING" went out before the switch arrives before the link falls silent; one that keeps coming shows
  // below.
  for (int drained = 0; drained < 10 && !pair.agent.within(ping_period * 2).empty(); ++drained) {
  }
  const std::string from_agent = std::string("2 NOT A COMMAND\r\n\0\x01\xff", 20) + " tail";
  pair.agent.writes(from_agent);
  EXPECT_EQ(from_agent, pair.server.reads(from_agent.size()));
  const std::string from_server = "2 PING 5\r\n9 AUTHORIZE OK\r\n\x78\x9c";
  pair.server.writes(from_server);
  EXPECT_EQ(from_server, pair.agent.reads(from_server.size()));
  EXPECT_EQ("", pair.agent.within(ping_period * 5)) << "no keep-alive in the agent's stream";
  EXPECT_EQ("", pair.server.within(quiet)) << "the server's PING is the agent's to answer";
}

}  // namespace
