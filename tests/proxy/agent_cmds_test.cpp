// The agent's commands as the agent-side handlers take them: what goes on to the server, what the proxy connection
// hears, and what ends the agent link.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "io/pool.h"
#include "io_proto/stack_fixture.h"
#include "proxy/cln_side_layer.h"
#include "proxy/proxy_connection.h"
#include "support/eventually.h"
#include "support/fd_reads.h"

namespace {

using boost::asio::ip::tcp;

// What the agent side hands the proxy connection, as lines.
class recording_pair_t : public cln_side::pair_events_iface {
 public:
  explicit recording_pair_t(std::function<void(const std::string&)> add) : add_(std::move(add)) {}

  void to_server(io::request_queue&& command) override { add_(stack_test::bytes_of(command)); }
  void on_anf_state(const std::string& first, const std::vector<std::string>& all) override {
    std::string line = "ANF_STATE " + first + " |";
    for (const std::string& param : all) line += " " + param;
    add_(line);
  }
  void on_client_download(std::uint32_t seq, const std::string& list, std::uint64_t revision, std::int32_t list_number,
                          const std::vector<char>& mask) override {
    add_("ARQ_UPDATE " + std::to_string(seq) + " " + list + " " + std::to_string(revision) + " " +
         std::to_string(list_number) + " " + std::string(mask.begin(), mask.end()));
  }

 private:
  const std::function<void(const std::string&)> add_;
};

// An agent-side layer between a plain agent socket and a recorder in place of the proxy connection.
class agent_cmds_fixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // A fresh connection and layer; each one records what it hands on.
  void start() {
    connection = boost::make_shared<proxy_connection_t>(pool.io_service());
    layer = cln_side::layer_t::create(pool.io_service(), connection, io::proto::text_protocol_layer_options());
    recorder = boost::make_shared<recording_pair_t>([this](const std::string& line) { add(line); });
    layer->set_events(recorder);
    agent = tcp::socket(test_loop);
    tcp::acceptor listener(test_loop, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    agent.connect(listener.local_endpoint());
    auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(pool.io_service());
    listener.accept(*accepted);
    layer->text_layer->attach(accepted);
    next_seq = 0;
    std::lock_guard<std::mutex> lock(mutex);
    heard.clear();
  }

  // One command from the agent, numbered in turn.
  void agent_sends(const std::string& command) {
    const std::string wire = std::to_string(next_seq++) + " " + command;
    boost::asio::write(agent, boost::asio::buffer(wire));
  }

  // Everything heard once there are count entries; what there is after a generous wait otherwise.
  std::vector<std::string> heard_after(std::size_t count) {
    test_support::eventually([&] { return all().size() >= count; });
    return all();
  }

  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return heard;
  }

  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    heard.push_back(line);
  }

  bool link_closed() { return test_support::read_for(agent.native_handle(), test_support::generous, 1).empty(); }

  log_capture_t log;
  // The recorder adds to these from pool threads: they outlive the pool.
  std::mutex mutex;
  std::vector<std::string> heard;
  boost::asio::io_context test_loop;
  tcp::socket agent{test_loop};
  io::pool pool{2, "thr"};
  boost::shared_ptr<proxy_connection_t> connection;
  boost::shared_ptr<cln_side::layer_t> layer;
  boost::shared_ptr<recording_pair_t> recorder;
  int next_seq = 0;
};

TEST_F(agent_cmds_fixture, relayed_commands_keep_their_text_and_keep_alive_traffic_goes_no_further) {
  agent_sends("HELLO a  b%S\r\n");
  agent_sends("PONG 1\r\n");
  agent_sends("ALIVE 10 2 update\r\n");
  agent_sends("ACK_RANGE 4 R0:5 T3\r\n");
  agent_sends("ping T2 x\r\nab\r\n");
  agent_sends("PONG T3\r\nabc\r\n");
  agent_sends("INSTALLER N q\r\n");
  // A registered name in other letters is no registered name.
  const std::vector<std::string> expected = {"HELLO a  b%S\r\n", "ping T2 x\r\nab\r\n", "INSTALLER N q\r\n"};
  EXPECT_EQ(expected, heard_after(expected.size()));
}

TEST_F(agent_cmds_fixture, protocol_keeps_the_lower_version_and_only_the_filters_the_agent_offers) {
  struct protocol_case {
    std::string params;
    // The version that is reached and the next one above it, which is not.
    std::pair<int, int> reached;
    std::pair<int, int> above;
    bool comp;
    bool crypt;
  };
  const std::vector<protocol_case> cases = {
      {"2 9", {1000, 0}, {1000, 0}, true, true},          {"3 1 COMP", {3, 1}, {3, 2}, true, false},
      {"3 1 CRYPT,COMP,ZIP", {3, 1}, {3, 2}, true, true}, {"3 1 comp,Crypt", {3, 1}, {3, 2}, false, false},
      {"2 4 %Z", {2, 4}, {2, 5}, false, false},           {"2 4  CRYPT extra", {2, 4}, {2, 5}, false, true},
  };
  for (const protocol_case& c : cases) {
    SCOPED_TRACE(c.params);
    start();
    agent_sends("PROTOCOL " + c.params + "\r\n");
    EXPECT_EQ(std::vector<std::string>{"PROTOCOL " + c.params + "\r\n"}, heard_after(1)) << "relayed as it came";
    EXPECT_TRUE(connection->version_at_least(c.reached.first, c.reached.second));
    if (c.above != c.reached) {
      EXPECT_FALSE(connection->version_at_least(c.above.first, c.above.second));
    }
    EXPECT_EQ(c.comp, connection->comp_allowed.load());
    EXPECT_EQ(c.crypt, connection->crypt_allowed.load());
  }
}

TEST_F(agent_cmds_fixture, an_update_request_and_the_agents_state_go_to_the_proxy_connection_only) {
  agent_sends("GOTIT\r\n");
  agent_sends("ARQ_UPDATE T9 my%Slist ignored\r\n12 3 0110\r\n");
  agent_sends("ANF_STATE T4 win-nt-64 x%Sy\r\nbody\r\n");
  agent_sends("ARQ_UPDATE T4 base\r\n12 3\r\n");
  const std::vector<std::string> expected = {"GOTIT\r\n", "ARQ_UPDATE 1 my list 12 3 0110",
                                             "ANF_STATE win-nt-64 | win-nt-64 x y", "ARQ_UPDATE 3 base 12 3 "};
  EXPECT_EQ(expected, heard_after(expected.size()));
}

TEST_F(agent_cmds_fixture, a_configuration_request_is_remembered_under_its_key_with_its_sequence_number) {
  agent_sends("GOTIT\r\n");
  agent_sends("GETCONFIG 5 x\r\n");
  agent_sends("GETCONFIG 6\r\n");
  agent_sends("GETCONFIG 5\r\n");
  ASSERT_EQ(4u, heard_after(4).size());
  EXPECT_EQ("GETCONFIG 5 x\r\n", all()[1]);
  EXPECT_EQ(3, connection->take_pending_request(5)) << "the later request for a key replaces the earlier";
  EXPECT_EQ(2, connection->take_pending_request(6));
  EXPECT_EQ(-1, connection->take_pending_request(5));

  // Without its connection the request still goes to the server; nothing is remembered.
  connection.reset();
  agent_sends("GETCONFIG 7\r\n");
  EXPECT_EQ("GETCONFIG 7\r\n", heard_after(5).back());
}

struct refusal_case {
  const char* what;
  std::string command;
  // Refused commands leave a violation line and the link going on; the others end the link.
  const char* violation;
};

void PrintTo(const refusal_case& c, std::ostream* out) {
  *out << c.what;
}

class agent_refusal_test : public agent_cmds_fixture, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(agent_refusal_test, a_malformed_command_is_refused_or_ends_the_link_and_goes_nowhere) {
  const refusal_case& c = GetParam();
  agent_sends(c.command);
  agent_sends("GOTIT\r\n");
  if (!c.violation) {
    EXPECT_TRUE(link_closed());
    EXPECT_TRUE(all().empty());
    return;
  }
  EXPECT_EQ(std::vector<std::string>{"GOTIT\r\n"}, heard_after(1));
  EXPECT_NE(-1, log.find_ending(std::string(": Violation: ") + c.violation));
}

INSTANTIATE_TEST_SUITE_P(
    cases, agent_refusal_test,
    ::testing::Values(
        refusal_case{"empty list number", "ARQ_UPDATE T10 base\r\n12  3 0110\r\n", nullptr},
        refusal_case{"signed revision", "ARQ_UPDATE T9 base\r\n-12 3 01\r\n", nullptr},
        refusal_case{"one body field", "ARQ_UPDATE T2 base\r\n12\r\n", nullptr},
        refusal_case{"version no number", "PROTOCOL 2 9x COMP\r\n", nullptr},
        refusal_case{"bad escape", "PROTOCOL 2 9 %Q\r\n", nullptr},
        refusal_case{"request key no number", "GETCONFIG +5\r\n", nullptr},
        refusal_case{"update request without list", "ARQ_UPDATE T6\r\n12 3 0\r\n", "ARQ_UPDATE without list name"},
        refusal_case{"state without parameters", "ANF_STATE\r\n", "ANF_STATE without parameters"},
        refusal_case{"configuration request without key", "GETCONFIG\r\n", "GETCONFIG without request key"}));

}  // namespace
