/*
 * Drives the server-side layer through its fixture, where a scripted server socket and an agent
 * socket sit on either side. The tests cover how the server's "PROTOCOL" and the command after it
 * leave both links plain, compressed or raw. They also cover how the agent's installation switches
 * the link to raw, how download requests queue so that one runs at a time, and how a running
 * download ends on link loss or layer destruction. A throwing done callback is shown to be logged
 * without stopping the machine. The last test checks the wire form of a download request directly.
 */
#include "proxy/srv_side_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/proto/cmd_builder.h"
#include "proxy/srv_side_fixture.h"
#include "proxy/srv_side_machine.h"

namespace {

using namespace srv_side_test;
typedef srv_side::layer_t layer_t;

// Plain keeps framed text, compressed deflates it on both links, and raw passes bytes unframed.
enum class link_mode { plain, compressed, raw };

// Wraps the state check as a plain function, so a parameter case can hold it as a function
// pointer.
template <typename State>
bool in(layer_t& layer) {
  return srv_side_test_access::is_in<State>(layer);
}

struct negotiation_case {
  const char* what;
  // The server's filter list and the command that follows its "PROTOCOL".
  std::string filters;
  std::string second;
  link_mode mode;
  bool (*final_state)(layer_t&);
  // What the state says about downloads.
  srv_side::readiness_t readiness;
};

// Lets gtest name a failing case by its description instead of dumping its fields.
void PrintTo(const negotiation_case& c, std::ostream* out) {
  *out << c.what;
}

class negotiation_test : public srv_side_fixture, public ::testing::WithParamInterface<negotiation_case> {};

// The switching command and what follows it arrive in one chunk: the mode changes exactly between them. The mode
// shows on both links: what the server sends after the switch reaches the agent, and what goes to the server.
TEST_P(negotiation_test, the_command_after_the_servers_protocol_decides_the_mode_of_both_links) {
  const negotiation_case& c = GetParam();
  EXPECT_EQ(srv_side::readiness_t::pending, readiness());
  connect_server();
  // Both commands go in one write, so the mode switch has to happen between them inside a single
  // read.
  const std::string head = "0 PROTOCOL 2 9 " + c.filters + "\r\n1 " + c.second + "\r\n";
  const std::string after = "2 GOTIT x\r\n";
  stack_test::zlib_peer_codec_t server_codec;
  // After a compression switch, only the bytes after the second command are deflated, since the
  // switch starts there.
  server_writes(head + (c.mode == link_mode::compressed ? server_codec.deflate_sync(after) : after));

  // Parameter text byte for byte; the agent link numbers the commands as it numbered the ones before.
  EXPECT_EQ(head, agent_reads(head.size()));
  const std::string& agent_after = after;
  // Compressed output can arrive in pieces, so bytes are read as they come and inflated until the
  // 11 plain bytes are there. An empty read means a close or a timeout, and it stops the loop
  // instead of spinning.
  if (c.mode == link_mode::compressed) {
    stack_test::zlib_peer_codec_t agent_codec;
    std::string inflated;
    while (inflated.size() < agent_after.size()) {
      const std::string compressed = read_for(agent.native_handle(), 1);
      ASSERT_FALSE(compressed.empty());
      ASSERT_TRUE(agent_codec.inflate_some(compressed, inflated));
    }
    EXPECT_EQ(agent_after, inflated);
  } else {
    EXPECT_EQ(agent_after, agent_reads(agent_after.size()));
  }
  EXPECT_TRUE(c.final_state(*srv));
  EXPECT_EQ(c.readiness, readiness());

  // On a raw link, bytes with control characters and a CRLF cross from agent to server unchanged,
  // with no framing added.
  if (c.mode == link_mode::raw) {
    const std::string bytes = "agent bytes \x01\x02\r\n";
    boost::asio::write(agent, boost::asio::buffer(bytes));
    EXPECT_EQ(bytes, server_reads(bytes.size()));
    return;
  }
  io::request_queue hello = io::proto::cmd_builder_t("HELLO", false).finish();
  on_strand([&] { srv->forward(std::move(hello)); });
  if (c.mode == link_mode::plain) {
    // "HELLO" is numbered 0 because it is the first command the proxy itself sends to the server.
    EXPECT_EQ("0 HELLO\r\n", server_reads(9));
    return;
  }
  std::string inflated;
  while (inflated.size() < 9) {
    const std::string compressed = read_for(server.native_handle(), 1);
    ASSERT_FALSE(compressed.empty());
    ASSERT_TRUE(server_codec.inflate_some(compressed, inflated));
  }
  EXPECT_EQ("0 HELLO\r\n", inflated);
}

// The authorisation word matches "OK" in any letter case, but "OKAY" or a missing word leaves the
// machine waiting. "CRYPT" among the filters, or any other command before authorisation, makes the
// link raw, and downloads then read lost.
INSTANTIATE_TEST_SUITE_P(
    modes, negotiation_test,
    ::testing::Values(negotiation_case{"compression agreed", "COMP", "AUTHORIZE OK", link_mode::compressed,
                                       &in<layer_t::st_ready_t>, srv_side::readiness_t::ready},
                      negotiation_case{"nothing agreed", "NONE", "AUTHORIZE oK", link_mode::plain,
                                       &in<layer_t::st_ready_t>, srv_side::readiness_t::ready},
                      negotiation_case{"encryption agreed", "COMP,CRYPT", "AUTHORIZE ok", link_mode::raw,
                                       &in<layer_t::st_ready_raw_t>, srv_side::readiness_t::lost},
                      negotiation_case{"refused", "COMP", "AUTHORIZE OKAY", link_mode::plain,
                                       &in<layer_t::st_wait_authorize_t>, srv_side::readiness_t::pending},
                      negotiation_case{"no parameter", "COMP", "AUTHORIZE", link_mode::plain,
                                       &in<layer_t::st_wait_authorize_t>, srv_side::readiness_t::pending},
                      negotiation_case{"another command before authorisation", "COMP", "HELLO a%20b", link_mode::raw,
                                       &in<layer_t::st_ready_raw_t>, srv_side::readiness_t::lost}));

TEST_F(srv_side_fixture, the_servers_protocol_lowers_the_version_and_keeps_only_the_filters_it_offers_too) {
  connect_server();
  // The server offers only COMP, so compression is allowed and encryption is not, and version 2.9
  // is recorded.
  server_writes("0 PROTOCOL 2 9 COMP\r\n");
  EXPECT_EQ("0 PROTOCOL 2 9 COMP\r\n", agent_reads(21));
  EXPECT_TRUE(connection->comp_allowed);
  EXPECT_FALSE(connection->crypt_allowed);
  EXPECT_TRUE(connection->version_at_least(2, 9));
  EXPECT_FALSE(connection->version_at_least(2, 10));
  // Two parameters negotiate nothing and still pass.
  server_writes("1 PROTOCOL 1 0\r\n");
  EXPECT_EQ("1 PROTOCOL 1 0\r\n", agent_reads(16));
  EXPECT_TRUE(connection->version_at_least(2, 9));
}

TEST_F(srv_side_fixture, a_version_that_is_no_number_ends_the_server_link) {
  connect_server();
  server_writes("0 PROTOCOL 2x 9 COMP\r\n");
  // An empty read means the proxy closed the server socket.
  EXPECT_EQ("", read_for(server.native_handle(), 1)) << "closed by the proxy";
  EXPECT_TRUE(test_support::eventually([&] { return srv_side_test_access::is_in<layer_t::st_disconnected_t>(*srv); }));
}

// The agent's "INSTALL" is relayed on the pair's strand: when the call returns, the server link is raw.
TEST_F(srv_side_fixture, an_agents_install_before_authorisation_turns_the_server_link_raw_before_the_call_returns) {
  connect_server();
  on_strand([this] {
    // Run on the strand, the switch takes effect synchronously, so both checks hold inside the
    // same task.
    srv->process_agent_raw();
    EXPECT_TRUE(srv->text_layer->raw());
    EXPECT_TRUE(srv_side_test_access::is_in<layer_t::st_ready_raw_t>(*srv));
    // The agent side stops parsing too, so the server's unframed line reaches the agent as is.
    agent_layer->disable_parser();
  });
  server_writes("not a command\r\n");
  EXPECT_EQ("not a command\r\n", agent_reads(15));
}

// After authorisation too: the agent's bytes can only pass unframed, and a running download ends failed.
TEST_F(srv_side_fixture, an_agents_install_during_a_download_turns_the_server_link_raw_and_fails_the_download) {
  connect_server();
  server_writes("0 PROTOCOL 2 9 NONE\r\n1 AUTHORIZE OK\r\n");
  srv->post_download_update_request(download("running"));
  EXPECT_EQ(arq_of("running", 0), server_reads(arq_of("running", 0).size()));
  // The server answers the request before it reads the installation: the switch waits for that answer.
  on_strand([this] {
    // With a download request outstanding, the switch is refused for now and the link stays framed
    // until the server's answer arrives.
    EXPECT_FALSE(srv->process_agent_raw());
    EXPECT_FALSE(srv->text_layer->raw());
  });
  server_writes("2 SRS_UPDATE T4 0 R0:4 S4\r\nabcd\r\n");
  ASSERT_TRUE(test_support::eventually([&] { return srv_side_test_access::is_in<layer_t::st_ready_raw_t>(*srv); }));
  EXPECT_TRUE(srv->text_layer->raw());
  // The download fails even though its answer arrived, because the pending switch to raw ends it.
  // It is released because the test holds no reference to it.
  EXPECT_EQ((std::vector<std::string>{"made running", "done running failed", "released running"}), downloads.all());
  // Taken again on a raw link, it changes nothing.
  on_strand([this] { srv->process_agent_raw(); });
  EXPECT_TRUE(srv_side_test_access::is_in<layer_t::st_ready_raw_t>(*srv));
}

TEST_F(srv_side_fixture, a_second_download_waits_until_the_first_is_done) {
  connect_server();
  server_writes("0 PROTOCOL 2 9 NONE\r\n1 AUTHORIZE OK\r\n2 GOTIT\r\n");
  agent_reads(std::string("0 PROTOCOL 2 9 NONE\r\n1 AUTHORIZE OK\r\n2 GOTIT\r\n").size());
  ASSERT_TRUE(test_support::eventually([&] { return srv_side_test_access::is_in<layer_t::st_ready_t>(*srv); }));
  // The test holds both downloads, so neither is released and the log has no "released" lines.
  const auto first = download("first");
  const auto second = download("second");
  srv->post_download_update_request(first);
  srv->post_download_update_request(second);
  drain_server_strand();
  // Had the second gone out at once, it would come before this.
  io::request_queue mark = io::proto::cmd_builder_t("MARK", false).finish();
  on_strand([&] { srv->forward(std::move(mark)); });
  // The server's numbering runs across the proxy's own and forwarded commands: first request 0,
  // "MARK" 1, so the second request follows as 2.
  const std::string before = arq_of("first", 0) + "1 MARK\r\n";
  EXPECT_EQ(before, server_reads(before.size()));
  EXPECT_EQ(first, running_download());

  complete_download();
  EXPECT_EQ(arq_of("second", 2), server_reads(arq_of("second", 2).size()));
  EXPECT_EQ(second, running_download());
  complete_download();
  EXPECT_TRUE(srv_side_test_access::is_in<layer_t::st_ready_t>(*srv));
  EXPECT_EQ((std::vector<std::string>{"made first", "made second", "done first ok", "done second ok"}),
            downloads.all());
}

// Requests that come before the link can carry them wait, without being dropped and made again.
TEST_F(srv_side_fixture, downloads_requested_before_authorisation_start_once_it_succeeds) {
  // Posted before the link exists: this one takes sequence 0 once authorisation succeeds.
  const auto early = download("early");
  srv->post_download_update_request(early);
  connect_server();
  const auto waiting = download("waiting");
  srv->post_download_update_request(waiting);
  drain_server_strand();
  // Posting while waiting for authorisation sends nothing and leaves the state unchanged.
  EXPECT_TRUE(srv_side_test_access::is_in<layer_t::st_wait_authorize_t>(*srv));

  server_writes("0 PROTOCOL 2 9 NONE\r\n1 AUTHORIZE OK\r\n");
  EXPECT_EQ(arq_of("early", 0), server_reads(arq_of("early", 0).size()));
  EXPECT_EQ("0 PROTOCOL 2 9 NONE\r\n1 AUTHORIZE OK\r\n", agent_reads(37));
  complete_download();
  // The second request goes out only after the first completes, and takes 1 because nothing else
  // was sent between them.
  EXPECT_EQ(arq_of("waiting", 1), server_reads(arq_of("waiting", 1).size()));
  EXPECT_EQ((std::vector<std::string>{"made early", "made waiting", "done early ok"}), downloads.all());
}

TEST_F(srv_side_fixture, a_download_on_a_link_gone_raw_is_dropped_without_done) {
  connect_server();
  server_writes("0 PROTOCOL 2 9 COMP,CRYPT\r\n1 AUTHORIZE OK\r\n");
  ASSERT_TRUE(test_support::eventually([&] { return srv_side_test_access::is_in<layer_t::st_ready_raw_t>(*srv); }));
  srv->post_download_update_request(download("late"));
  drain_server_strand();
  // Dropped without done: "released" follows straight after "made", because only the machine held
  // this download.
  EXPECT_EQ((std::vector<std::string>{"made late", "released late"}), downloads.all());
}

enum class download_end { link_lost, layer_gone };

class download_end_test : public srv_side_fixture, public ::testing::WithParamInterface<download_end> {};

// Whether the link is lost or the layer goes, the running download hears done(false) exactly once, and the request
// waiting behind it goes without done.
TEST_P(download_end_test, a_running_download_hears_done_failed_once) {
  // Both end paths must give the same log: done(false) once for the running download, then both
  // released, and the waiting one never hears done.
  connect_server();
  server_writes("0 PROTOCOL 2 9 NONE\r\n1 AUTHORIZE OK\r\n");
  // Without "GOTIT", authorisation leaves the machine in st_ready_init_t, and downloads already
  // read ready.
  ASSERT_TRUE(test_support::eventually([&] { return srv_side_test_access::is_in<layer_t::st_ready_init_t>(*srv); }));
  EXPECT_EQ(srv_side::readiness_t::ready, readiness());
  srv->post_download_update_request(download("running"));
  srv->post_download_update_request(download("behind"));
  EXPECT_EQ(arq_of("running", 0), server_reads(arq_of("running", 0).size()));
  drain_server_strand();
  EXPECT_EQ(srv_side::readiness_t::ready, readiness());
  if (GetParam() == download_end::link_lost) {
    server.close();
    EXPECT_TRUE(
        test_support::eventually([&] { return srv_side_test_access::is_in<layer_t::st_disconnected_t>(*srv); }));
    // Once connected, a link that goes down has nothing for downloads to wait for.
    EXPECT_EQ(srv_side::readiness_t::lost, readiness());
  } else {
    // Drops the test's reference; the wiring holds only weak pointers, so the layer can go and
    // take its downloads with it.
    srv.reset();
  }
  const std::vector<std::string> expected = {"made running", "made behind", "done running failed", "released running",
                                             "released behind"};
  // Release can happen on a pool thread after the call above returns, so the log is awaited before
  // it is compared.
  EXPECT_TRUE(test_support::eventually([&] { return downloads.all().size() >= expected.size(); }));
  EXPECT_EQ(expected, downloads.all());
}

INSTANTIATE_TEST_SUITE_P(ends, download_end_test, ::testing::Values(download_end::link_lost, download_end::layer_gone),
                         [](const ::testing::TestParamInfo<download_end>& info) {
                           // Gives each instance a readable name.
                           return info.param == download_end::link_lost ? "link_lost" : "layer_gone";
                         });

TEST_F(srv_side_fixture, a_failing_done_is_logged_and_the_machine_goes_on) {
  connect_server();
  server_writes("0 PROTOCOL 2 9 NONE\r\n1 AUTHORIZE OK\r\n");
  srv->post_download_update_request(download("throwing", true));
  srv->post_download_update_request(download("next"));
  EXPECT_EQ(arq_of("throwing", 0), server_reads(arq_of("throwing", 0).size()));
  complete_download();
  // The next request still goes out after the throw, numbered 1, so the machine kept running.
  EXPECT_EQ(arq_of("next", 1), server_reads(arq_of("next", 1).size()));
  // One cause a line; other threads' lines may come between.
  const int failed = log.find_ending("[AsyncOp] Operation done handler failed because of ");
  ASSERT_NE(-1, failed);
  // The line with the exception's message is logged after the failure line.
  EXPECT_GT(log.find_ending(" boom"), failed);
}

TEST_F(srv_side_fixture, no_running_download_is_empty) {
  connect_server();
  // Without a download, running_download returns an empty pointer.
  on_strand([this] { EXPECT_FALSE(srv->running_download()); });
}

TEST(download_request, carries_the_quoted_list_name_and_revision_list_number_and_mask_as_its_body) {
  struct request_case {
    std::string list;
    std::int32_t list_number;
    std::string mask;
    std::string wire;
  };
  // T is the byte count of the body line without its CRLF: "1234 5 0110" has 11 bytes and "1234 -1
  // 0110" has 12. A space in the list name is written as %S. A list number that is never set is
  // sent as -1.
  const std::vector<request_case> cases = {
      {"base", 5, "0110", "ARQ_UPDATE T11 base\r\n1234 5 0110\r\n"},
      {"base", -1, "0110", "ARQ_UPDATE T12 base\r\n1234 -1 0110\r\n"},
      {"my list", 5, "01", "ARQ_UPDATE T9 my%Slist\r\n1234 5 01\r\n"},
      {"base", 5, "", "ARQ_UPDATE T7 base\r\n1234 5 \r\n"},
  };
  // A context whose store does nothing, which is enough to build a request and call make_request.
  struct request_only_t : srv_side::download_context_t {
    using download_context_t::download_context_t;
    void store(const char*, std::uint64_t) override {}
  };
  for (const request_case& c : cases) {
    request_only_t context(cache::repo_key_t{c.list, 1234, "win"}, std::vector<char>(c.mask.begin(), c.mask.end()));
    if (c.list_number != -1) context.list_number = c.list_number;
    EXPECT_EQ(c.wire, stack_test::bytes_of(context.make_request()));
  }
}

}  // namespace
