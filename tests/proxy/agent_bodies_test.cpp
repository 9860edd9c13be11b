// What an agent link holds in bodies the proxy reads itself: at most what an honest agent sends, across the bodies it
// holds at once; nothing of a body it only drops; and no agent keeps the agents' share from a newcomer for long.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/proto/body_budget.h"
#include "proxy/cln_side_layer.h"
#include "proxy/proxy_fixture.h"
#include "support/eventually.h"

namespace {

using namespace proxy_test;
using io::proto::body_budget_t;

// Kept to the program's end: a budget must outlive the connections that read through it, as the process-wide one does.
std::shared_ptr<body_budget_t> lasting_budget(std::uint64_t limit, milliseconds reclaim_age) {
  static std::vector<std::shared_ptr<body_budget_t>> kept;
  kept.push_back(std::make_shared<body_budget_t>(limit, reclaim_age));
  return kept.back();
}

std::vector<std::string> lines_with(const log_capture_t& log, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines())
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

// How the proxy names an agent link in its log lines.
std::string link_name(pair_t& pair) {
  return "[Layer/ClnSide] tcp/127.0.0.1:" + std::to_string(pair.agent.socket.local_endpoint().port()) + ":";
}

const std::uint64_t link_cap = cln_side::layer_t::max_held_body_bytes;
const std::string reclaimed_text = "body held the agents' body budget for";

// An update request whose body is length bytes: the fields after the mask are ignored.
std::string padded_request(const std::string& list, const std::string& mask, std::uint64_t length) {
  const std::string fields = "5 2 " + mask + " ";
  return with_body("ARQ_UPDATE " + list, fields + std::string(length - fields.size(), 'p'));
}

class agent_bodies : public proxy_fixture {
 protected:
  // The cache holds every file of the honest agent's list.
  void store_update_files() {
    for (const file_t& file : update_files) store("lst", 5, file);
  }

  // An authorised agent that heard the list: its next request is its number 1, answered as its link's number 3.
  std::unique_ptr<pair_t> honest_agent() {
    auto pair = join();
    authorise(*pair);
    announce(*pair, 2);
    return pair;
  }
};

enum class attack { drips, falls_silent, sends_whole_then_drips };

// Agents that never authorise hold the whole agents' share with update requests (announced at the most a link may
// hold, one byte sent, or sent whole and deferred). An honest agent's request waits only until they have held it for
// the reclaim age: they are ended, each with one ERROR line naming its link and the command, and the honest request
// is answered, the command behind it relayed.
TEST_F(agent_bodies, agents_that_hold_the_share_give_way_to_a_newcomer_after_the_reclaim_age) {
  constexpr int attackers = 4;
  io::proto::text_protocol_layer_options options;
  options.body_budget = lasting_budget(4 * attackers * link_cap, milliseconds(400));
  store_update_files();
  start(options);
  for (const attack kind : {attack::drips, attack::falls_silent, attack::sends_whole_then_drips}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<std::unique_ptr<pair_t>> held;
    std::vector<std::string> held_names;
    const std::string whole = padded_request("lst", "111", link_cap);
    for (int i = 0; i < attackers; ++i) {
      held.push_back(join());
      held_names.push_back(link_name(*held.back()));
      if (kind == attack::sends_whole_then_drips)
        held.back()->agent.sends(whole);
      else
        held.back()->agent.sends(whole.substr(0, whole.find("\r\n") + 3));
    }
    ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->used() == attackers * link_cap; }));
    const std::size_t reclaimed_before = lines_with(log, reclaimed_text).size();

    const auto pair = honest_agent();
    pair->agent.sends(update_request("lst", "111") + "2 NOTE behind\r\n");
    ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->waiting() == 1; }));
    const std::string answer = update_answer(3, 1, "helloworld!third");
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < answer.size() && std::chrono::steady_clock::now() < deadline) {
      if (kind != attack::falls_silent) {
        boost::system::error_code ignored;
        for (const auto& attacker : held)
          boost::asio::write(attacker->agent.socket, boost::asio::buffer("p", 1), ignored);
      }
      got += pair->agent.within(milliseconds(100));
    }
    EXPECT_EQ(answer, got);
    EXPECT_EQ("1 NOTE behind\r\n", pair->server.line());

    // Those that had reached the age when the newcomer looked are ended; one of them makes room enough.
    std::size_t ended = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
      const std::vector<std::string> errors = lines_with(log, held_names[i] + " Violation: command ARQ_UPDATE");
      if (errors.empty()) continue;
      ++ended;
      EXPECT_EQ(1u, errors.size());
      EXPECT_NE(std::string::npos, errors[0].find(" ERR ")) << errors[0];
      EXPECT_NE(std::string::npos, errors[0].find(reclaimed_text)) << errors[0];
      EXPECT_TRUE(held[i]->agent.closed());
    }
    EXPECT_LE(1u, ended);
    EXPECT_EQ(ended, lines_with(log, reclaimed_text).size() - reclaimed_before);
    EXPECT_TRUE(lines_with(log, link_name(*pair) + " Violation").empty());
    // The attackers left go with their sockets, and their charges with them.
    held.clear();
    ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->used() == 0; }));
  }
}

// Honest agents that together send more than the agents' share at once wait briefly in line: each is answered, and
// none is ended for it.
TEST_F(agent_bodies, a_burst_of_honest_requests_larger_than_the_share_is_answered_whole) {
  constexpr int agents = 12;
  constexpr std::uint64_t request_length = 200 * 1024;
  io::proto::text_protocol_layer_options options;
  // Three requests fill the share; the reclaim age is far longer than an honest request takes to arrive.
  options.body_budget = lasting_budget(4 * 3 * request_length, milliseconds(3000));
  store_update_files();
  start(options);
  std::vector<std::unique_ptr<pair_t>> pairs;
  for (int i = 0; i < agents; ++i) pairs.push_back(honest_agent());
  const std::string request = padded_request("lst", "111", request_length);
  std::vector<std::thread> senders;
  for (const auto& pair : pairs) senders.emplace_back([&request, &pair] { pair->agent.sends(request); });
  for (std::thread& sender : senders) sender.join();

  const std::string answer = update_answer(3, 1, "helloworld!third");
  for (const auto& pair : pairs) EXPECT_EQ(answer, pair->agent.reads(answer.size()));
  EXPECT_TRUE(lines_with(log, "Violation").empty());
  ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->used() == 0; }));
}

// A request that waits for authorisation keeps its body charged until it is taken up, and counts towards what its
// link may hold: a second body that would pass the link's cap is refused at its header, before a byte of it is read.
TEST_F(agent_bodies, a_deferred_request_counts_towards_what_its_link_may_hold) {
  struct case_t {
    std::uint64_t second_length;
    bool refused;
  };
  const std::uint64_t first_length = link_cap / 2;
  io::proto::text_protocol_layer_options options;
  options.body_budget = lasting_budget(body_budget_t::process_limit, milliseconds(60000));
  store_update_files();
  start(options);
  for (const case_t& test : {case_t{link_cap - first_length, false}, case_t{link_cap - first_length + 1, true}}) {
    SCOPED_TRACE(test.second_length);
    const auto pair = join();
    pair->agent.sends(padded_request("lst", "111", first_length));
    ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->used() == first_length; }));
    const std::string second = padded_request("other", "1", test.second_length);
    pair->agent.sends(second.substr(0, second.find("\r\n") + 3));
    if (test.refused) {
      EXPECT_TRUE(pair->agent.closed());
      EXPECT_EQ(
          1u, lines_with(log, "Violation: command ARQ_UPDATE body of " + std::to_string(test.second_length) + " bytes")
                  .size());
      ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->used() == 0; }));
    } else {
      pair->agent.writes(second.substr(second.find("\r\n") + 3));
      ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->used() == link_cap; }));
      // Taken up once the server authorises the agent: the charges go back there.
      const std::string protocol = "PROTOCOL 3 0 NONE\r\n";
      pair->agent.sends(protocol);
      ASSERT_EQ("0 " + protocol, pair->server.reads(2 + protocol.size()));
      pair->server.sends(protocol);
      pair->server.sends("AUTHORIZE OK\r\n");
      ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->used() == 0; }));
    }
  }
}

enum class link_side { agent, server };

// A command refused at its header (no request key, a version that is no number) has its body dropped as it comes on
// either link: however long it is announced, it charges nothing; the link reads on behind it, or ends with it where
// the refusal ends the pair.
TEST_F(agent_bodies, a_refused_command_body_charges_nothing_on_either_link) {
  struct case_t {
    link_side from;
    std::string header;
    // How the command behind it reaches the other peer; empty where the refusal ends the pair.
    std::string next;
  };
  const std::uint64_t length = 4 << 20;
  const std::vector<case_t> cases = {
      {link_side::agent, "GETCONFIG T" + std::to_string(length) + "\r\n", "1 NOTE after\r\n"},
      {link_side::agent, "PROTOCOL T" + std::to_string(length) + " x 0 NONE\r\n", ""},
      {link_side::server, "PROTOCOL T" + std::to_string(length) + " x 0 NONE\r\n", ""},
  };
  io::proto::text_protocol_layer_options options;
  options.body_budget = lasting_budget(1 << 20, milliseconds(60000));
  start(options);
  for (const case_t& test : cases) {
    SCOPED_TRACE(test.header);
    const auto pair = join();
    authorise(*pair);
    peer_t& sender = test.from == link_side::agent ? pair->agent : pair->server;
    peer_t& receiver = test.from == link_side::agent ? pair->server : pair->agent;
    sender.sends(test.header + std::string(length / 2, 'b'));
    // A while for the proxy to read what came.
    std::this_thread::sleep_for(quiet);
    EXPECT_EQ(0u, options.body_budget->used());
    EXPECT_EQ(0u, options.body_budget->waiting());
    sender.writes(std::string(length / 2, 'b') + "\r\n");
    sender.sends("NOTE after\r\n");
    if (test.next.empty())
      EXPECT_TRUE(receiver.closed());
    else
      EXPECT_EQ(test.next, receiver.line());
    EXPECT_EQ(0u, options.body_budget->used());
  }
}

}  // namespace
