// Every switch to raw relaying through the real proxy takes both links, each exactly between two commands: the
// switching command is the last one framed, and the bytes behind it (in the same chunk or later) pass unchanged in
// both directions, numbered nowhere.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "io/strand.h"
#include "proxy/proxy_connection_test_access.h"
#include "proxy/proxy_fixture.h"
#include "support/eventually.h"
#include "support/run_on.h"

namespace {

using namespace proxy_test;

enum class stage { before_authorisation, authorised, download_requested, download_streaming };
enum class trigger { server_command, server_snf_update, server_config, raw_authorisation, install, installex };

struct switch_case {
  const char* label;
  stage at;
  trigger by;
};

void PrintTo(const switch_case& c, std::ostream* out) {
  *out << c.label;
}

// Until the link's parser holds the first bytes of a command.
void wait_until_under_way(const boost::shared_ptr<io::proto::text_protocol_layer>& link) {
  ASSERT_TRUE(test_support::eventually([&] {
    return test_support::run_on(link->strand(), [&] { return !link->between_commands(); });
  })) << "the command's first bytes never arrived";
}

class raw_switch_boundary_test : public proxy_fixture, public ::testing::WithParamInterface<switch_case> {};

TEST_P(raw_switch_boundary_test, both_links_relay_raw_from_the_byte_behind_the_switching_command) {
  const switch_case& c = GetParam();
  start();
  const auto pair = join_with(io::proto::text_protocol_layer_options());
  // The numbers the next framed command takes on the agent link and on the server link.
  int to_agent = 0;
  int to_server = 0;
  if (c.at != stage::before_authorisation) {
    authorise(*pair);
    to_agent = 2;
    to_server = 1;
  }
  const std::string answer_header = " SRS_UPDATE T16 9 R0:16 S16\r\n";
  if (c.at == stage::download_requested || c.at == stage::download_streaming) {
    announce(*pair, to_agent++);
    pair->agent.sends(update_request("lst", "111"));
    EXPECT_EQ(std::to_string(to_server++) + " " + update_request("lst", "111"), pair->server.command());
  }
  if (c.at == stage::download_streaming) {
    // Half of the answer's body is in when the agent takes its link over.
    pair->server.writes(std::to_string(pair->server.seq++) + answer_header + "hellowo");
    wait_until_under_way(proxy_connection_test_access::server_link(*own));
  }

  std::string agent_expects;
  std::string server_expects;
  const bool by_agent = c.by == trigger::install || c.by == trigger::installex;
  if (by_agent) {
    const std::string name = c.by == trigger::install ? "INSTALL" : "INSTALLEX";
    // The agent's raw bytes come in the same chunk as its command.
    pair->agent.writes(std::to_string(pair->agent.seq++) + " " + name + "\r\nagent's 1 PING\r\n");
    EXPECT_EQ(std::to_string(to_server) + " " + name + "\r\n", pair->server.line());
    server_expects = "agent's 1 PING\r\n";
    if (c.at == stage::download_streaming) {
      // The rest of the answer ends the download; what follows it is the server's raw stream.
      pair->server.writes("rld!third\r\nserver's 9 GOTIT\r\n");
    } else if (c.at == stage::download_requested) {
      // The server answers the request it read before the installation: the answer is the proxy's, not the agent's.
      pair->server.writes(std::to_string(pair->server.seq++) + answer_header +
                          "helloworld!third\r\nserver's 9 GOTIT\r\n");
    } else {
      pair->server.writes("server's 9 GOTIT\r\n");
    }
    agent_expects = "server's 9 GOTIT\r\n";
  } else {
    std::string framed;
    std::string relayed;
    switch (c.by) {
      case trigger::server_command:
        framed = "NOTICE x\r\n";
        relayed = framed;
        break;
      case trigger::server_snf_update:
        framed = snf_update("lst", 5, update_files);
        relayed = relayed_snf_update("lst", 5, update_files);
        break;
      case trigger::server_config:
        framed = "CONFIG 7 12 a\r\n";
        relayed = "CONFIG -1 12 a\r\n";
        break;
      default: {
        // Both offer encryption: the proxy cannot read what follows the positive answer.
        pair->agent.sends("PROTOCOL 3 0 COMP,CRYPT\r\n");
        EXPECT_EQ("0 PROTOCOL 3 0 COMP,CRYPT\r\n", pair->server.line());
        to_server = 1;
        pair->server.sends("PROTOCOL 3 0 COMP,CRYPT\r\n");
        agent_expects = std::to_string(to_agent++) + " PROTOCOL 3 0 COMP,CRYPT\r\n";
        framed = "AUTHORIZE OK\r\n";
        relayed = framed;
      }
    }
    // The server's raw bytes come in the same chunk as its command.
    pair->server.writes(std::to_string(pair->server.seq++) + " " + framed + "server's 9 GOTIT\r\n");
    agent_expects += std::to_string(to_agent) + " " + relayed + "server's 9 GOTIT\r\n";
    // Read first, so that the agent's bytes come after the switch.
    EXPECT_EQ(agent_expects, pair->agent.reads(agent_expects.size()));
    agent_expects.clear();
    pair->agent.writes("agent's 1 PING\r\n");
    server_expects = "agent's 1 PING\r\n";
  }

  if (!agent_expects.empty()) {
    EXPECT_EQ(agent_expects, pair->agent.reads(agent_expects.size()));
  }
  EXPECT_EQ(server_expects, pair->server.reads(server_expects.size()));
  // Later bytes pass as they are, both ways, and nothing of the proxy's own joins them.
  pair->server.writes("7 SRS_UPDATE T2 1\r\nxx\r\n");
  EXPECT_EQ("7 SRS_UPDATE T2 1\r\nxx\r\n", pair->agent.reads(23));
  pair->agent.writes("ARQ_UPDATE lst\r\n");
  EXPECT_EQ("ARQ_UPDATE lst\r\n", pair->server.reads(16));
  EXPECT_EQ("", pair->agent.within(quiet));
  EXPECT_EQ("", pair->server.within(quiet));
}

INSTANTIATE_TEST_SUITE_P(
    switches, raw_switch_boundary_test,
    ::testing::Values(
        switch_case{"unregistered_server_command_before_authorisation", stage::before_authorisation,
                    trigger::server_command},
        switch_case{"snf_update_before_authorisation", stage::before_authorisation, trigger::server_snf_update},
        switch_case{"config_before_authorisation", stage::before_authorisation, trigger::server_config},
        switch_case{"raw_authorisation", stage::before_authorisation, trigger::raw_authorisation},
        switch_case{"install_before_authorisation", stage::before_authorisation, trigger::install},
        switch_case{"installex_before_authorisation", stage::before_authorisation, trigger::installex},
        switch_case{"install_when_authorised", stage::authorised, trigger::install},
        switch_case{"installex_when_authorised", stage::authorised, trigger::installex},
        switch_case{"install_while_a_download_waits_for_its_answer", stage::download_requested, trigger::install},
        switch_case{"install_while_a_download_answer_streams", stage::download_streaming, trigger::install},
        switch_case{"installex_while_a_download_answer_streams", stage::download_streaming, trigger::installex}),
    [](const ::testing::TestParamInfo<switch_case>& info) { return std::string(info.param.label); });

std::size_t lines_with(const log_capture_t& log, const std::string& text) {
  std::size_t count = 0;
  for (const std::string& line : log.lines()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// A download request the server never answers holds the switch only until the download is called stalled: then
// the switch ends it, the agent's bytes held meanwhile reach the server, and no request of the proxy's follows them.
// The install must come in while the download still waits: on a machine too slow for that within the stall time, the
// scene is played again with a longer one.
TEST_F(proxy_fixture, an_unanswered_download_holds_the_agents_installation_only_until_it_stalls) {
  start();
  const std::string stalled = ": Download of list lst stalled for ";
  for (const int stall_ms : {400, 2000, 10000}) {
    const std::chrono::milliseconds stall_time(stall_ms);
    SCOPED_TRACE(std::to_string(stall_time.count()) + " ms to the stall");
    const std::size_t stalls_before = lines_with(log, stalled);
    const auto pair = join_with(io::proto::text_protocol_layer_options(), stall_time);
    authorise(*pair);
    announce(*pair, 2);
    pair->agent.sends(update_request("lst", "111"));
    ASSERT_EQ("1 " + update_request("lst", "111"), pair->server.command());
    pair->agent.writes(std::to_string(pair->agent.seq++) + " INSTALL\r\nagent's 1 PING\r\n");
    // Held: the agent link reads raw while the server link still waits for the download, which has not stalled.
    const auto agent_link = proxy_connection_test_access::agent_link(*own);
    const auto server_link = proxy_connection_test_access::server_link(*own);
    bool held = false;
    ASSERT_TRUE(test_support::eventually([&] {
      return test_support::run_on(agent_link->strand(), [&] {
        if (!agent_link->raw()) return false;
        held = !server_link->raw() && lines_with(log, stalled) == stalls_before;
        return true;
      });
    })) << "the agent's install never switched its link";
    if (!held) continue;
    EXPECT_EQ("2 INSTALL\r\n", pair->server.line());
    EXPECT_EQ("agent's 1 PING\r\n", pair->server.reads(16));
    EXPECT_EQ(stalls_before + 1, lines_with(log, stalled)) << "the agent's bytes went before the download stalled";
    pair->server.writes("server's 9 GOTIT\r\n");
    EXPECT_EQ("server's 9 GOTIT\r\n", pair->agent.reads(18));
    EXPECT_EQ("", pair->server.within(quiet));
    return;
  }
  FAIL() << "the download stalled before the agent's install came in, whatever the stall time";
}

// A command whose first bytes are in when the other link switches: the parser finishes it, it reaches the other
// peer numbered as every framed command, and only the bytes behind it pass raw. Nothing of it is lost or passed
// unnumbered.
enum class switched_by { agent_install, server_command_before_authorisation };

struct under_way_case {
  const char* label;
  switched_by by;
  std::string first_part;
  std::string rest;
  std::string relayed;
};

void PrintTo(const under_way_case& c, std::ostream* out) {
  *out << c.label;
}

class command_under_way_test : public proxy_fixture, public ::testing::WithParamInterface<under_way_case> {};

TEST_P(command_under_way_test, ends_framed_and_the_bytes_behind_it_pass_raw) {
  const under_way_case& c = GetParam();
  start();
  const auto pair = join_with(io::proto::text_protocol_layer_options());
  if (c.by == switched_by::agent_install) {
    authorise(*pair);
    pair->server.writes(std::to_string(pair->server.seq++) + " " + c.first_part);
    wait_until_under_way(proxy_connection_test_access::server_link(*own));
    pair->agent.writes(std::to_string(pair->agent.seq++) + " INSTALL\r\nagent's raw\r\n");
    EXPECT_EQ("1 INSTALL\r\n", pair->server.line());
    pair->server.writes(c.rest + "server's raw\r\n");
    const std::string to_agent = "2 " + c.relayed + "server's raw\r\n";
    EXPECT_EQ(to_agent, pair->agent.reads(to_agent.size()));
    EXPECT_EQ("agent's raw\r\n", pair->server.reads(13));
  } else {
    pair->agent.writes(std::to_string(pair->agent.seq++) + " " + c.first_part);
    wait_until_under_way(proxy_connection_test_access::agent_link(*own));
    pair->server.writes("0 NOTICE x\r\nserver's raw\r\n");
    const std::string to_agent = "0 NOTICE x\r\nserver's raw\r\n";
    EXPECT_EQ(to_agent, pair->agent.reads(to_agent.size()));
    pair->agent.writes(c.rest + "agent's raw\r\n");
    const std::string to_server = "0 " + c.relayed + "agent's raw\r\n";
    EXPECT_EQ(to_server, pair->server.reads(to_server.size()));
  }
  EXPECT_EQ("", pair->agent.within(quiet));
  EXPECT_EQ("", pair->server.within(quiet));
}

INSTANTIATE_TEST_SUITE_P(
    switches, command_under_way_test,
    ::testing::Values(under_way_case{"server_header_in_part_at_agent_install", switched_by::agent_install, "NOTI",
                                     "CE x\r\n", "NOTICE x\r\n"},
                      under_way_case{"server_body_in_part_at_agent_install", switched_by::agent_install,
                                     "NOTICE T10 x\r\nhello", "world\r\n", "NOTICE T10 x\r\nhelloworld\r\n"},
                      under_way_case{"agent_header_in_part_at_server_switch",
                                     switched_by::server_command_before_authorisation, "GETCONF", "IG 5 a\r\n",
                                     "GETCONFIG 5 a\r\n"},
                      under_way_case{"agent_body_in_part_at_server_switch",
                                     switched_by::server_command_before_authorisation, "BIG T10 p\r\nhello",
                                     "world\r\n", "BIG T10 p\r\nhelloworld\r\n"}),
    [](const ::testing::TestParamInfo<under_way_case>& info) { return std::string(info.param.label); });

// The agent's "INSTALL" waits for the end of a server command under way when one link ends. The server's command
// never ends then: its orderly end is a cut like its reset, and the agent reads a reset at once, as the server does
// when the agent resets. The agent's orderly end behind its raw bytes leaves the switch waiting no longer than the
// linger time.
enum class ends_by { server_half_close, server_reset, agent_half_close, agent_reset };

struct switch_end_case {
  const char* label;
  ends_by end;
};

void PrintTo(const switch_end_case& c, std::ostream* out) {
  *out << c.label;
}

class switch_end_test : public proxy_fixture, public ::testing::WithParamInterface<switch_end_case> {
 protected:
  bool pair_gone() {
    for (const auto& link :
         {proxy_connection_test_access::agent_link(*own), proxy_connection_test_access::server_link(*own)}) {
      if (!test_support::eventually(
              [&] { return test_support::run_on(link->strand(), [&] { return !link->native_connection(); }); }))
        return false;
    }
    return true;
  }
};

TEST_P(switch_end_test, settles_the_waiting_switch) {
  const switch_end_case& c = GetParam();
  constexpr std::chrono::milliseconds linger{300};
  start();
  const auto pair = join_with(io::proto::text_protocol_layer_options());
  own->set_linger_time(c.end == ends_by::agent_half_close ? linger : std::chrono::seconds(60));
  authorise(*pair);
  pair->server.writes(std::to_string(pair->server.seq++) + " NOTI");
  wait_until_under_way(proxy_connection_test_access::server_link(*own));
  pair->agent.writes(std::to_string(pair->agent.seq++) + " INSTALL\r\nagent's raw\r\n");
  EXPECT_EQ("1 INSTALL\r\n", pair->server.line());
  EXPECT_EQ("", pair->server.within(quiet)) << "the agent's bytes passed before the server's command ended";

  const auto ended = std::chrono::steady_clock::now();
  switch (c.end) {
    case ends_by::agent_half_close:
      ::shutdown(pair->agent.socket.native_handle(), SHUT_WR);
      EXPECT_TRUE(pair_gone()) << "the switch held the pair past the linger time";
      EXPECT_GE(std::chrono::steady_clock::now() - ended, linger);
      EXPECT_NE(-1, log.find_ending(" s, connection dropped"));
      break;
    case ends_by::server_half_close:
    case ends_by::server_reset:
    case ends_by::agent_reset: {
      const bool by_server = c.end != ends_by::agent_reset;
      peer_t& cuts = by_server ? pair->server : pair->agent;
      if (c.end == ends_by::server_half_close) {
        ::shutdown(cuts.socket.native_handle(), SHUT_WR);
      } else {
        cuts.socket.set_option(boost::asio::socket_base::linger(true, 0));
        cuts.socket.close();
      }
      const test_support::peer_end end =
          test_support::end_within((by_server ? pair->agent : pair->server).socket.native_handle(), patient);
      EXPECT_EQ(test_support::peer_end::reset, end) << test_support::text_of(end) << " instead of the cut passed on";
      break;
    }
  }
  EXPECT_TRUE(pair_gone());
}

INSTANTIATE_TEST_SUITE_P(ends, switch_end_test,
                         ::testing::Values(switch_end_case{"server_half_closes", ends_by::server_half_close},
                                           switch_end_case{"server_resets", ends_by::server_reset},
                                           switch_end_case{"agent_half_closes", ends_by::agent_half_close},
                                           switch_end_case{"agent_resets", ends_by::agent_reset}),
                         [](const ::testing::TestParamInfo<switch_end_case>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
