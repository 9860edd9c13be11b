// What an agent link holds in bodies the proxy reads itself: at most what an honest agent sends; nothing before its
// server authorised it, nothing of a body it only drops; and no agent keeps the agents' share from a newcomer for
// long, while nobody is ended for a wait that ending it would not shorten.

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

enum class attack { drips, falls_silent };

// Authorised agents hold the whole agents' share with update requests announced at the most a link may hold, one
// byte sent. An honest agent's request waits only until they have held it for the reclaim age: they are ended, each
// with one ERROR line naming its link and the command, and the honest request is answered, the command behind it
// relayed.
TEST_F(agent_bodies, agents_that_hold_the_share_give_way_to_a_newcomer_after_the_reclaim_age) {
  constexpr int attackers = 4;
  io::proto::text_protocol_layer_options options;
  options.body_budget = lasting_budget(4 * attackers * link_cap, milliseconds(400));
  store_update_files();
  start(options);
  for (const attack kind : {attack::drips, attack::falls_silent}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<std::unique_ptr<pair_t>> held;
    std::vector<std::string> held_names;
    const std::string whole = padded_request("lst", "111", link_cap);
    for (int i = 0; i < attackers; ++i) {
      held.push_back(join());
      authorise(*held.back());
      held_names.push_back(link_name(*held.back()));
      held.back()->agent.sends(whole.substr(0, whole.find("\r\n") + 3));
    }
    ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->used() == attackers * link_cap; }));
    const std::size_t reclaimed_before = lines_with(log, reclaimed_text).size();

    const auto pair = honest_agent();
    pair->agent.sends(update_request("lst", "111") + "2 NOTE behind\r\n");
    ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->waiting() == 1; }));
    const std::string answer = update_answer(3, 1, "helloworld!third");
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + patient;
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

// The cap is the longest request an honest agent sends, one request at a time: at the cap it is answered, one byte
// over it is refused at its header, before a byte of it is read or charged.
TEST_F(agent_bodies, a_request_is_capped_at_the_longest_an_honest_agent_sends) {
  io::proto::text_protocol_layer_options options;
  options.body_budget = lasting_budget(body_budget_t::process_limit, milliseconds(60000));
  store_update_files();
  start(options);
  for (const std::uint64_t length : {link_cap, link_cap + 1}) {
    SCOPED_TRACE(length);
    const auto pair = honest_agent();
    const std::string request = padded_request("lst", "111", length);
    if (length > link_cap) {
      pair->agent.sends(request.substr(0, request.find("\r\n") + 3));
      EXPECT_TRUE(pair->agent.closed());
      EXPECT_EQ(1u,
                lines_with(log, "Violation: command ARQ_UPDATE body of " + std::to_string(length) + " bytes").size());
    } else {
      pair->agent.sends(request);
      const std::string answer = update_answer(3, 1, "helloworld!third");
      EXPECT_EQ(answer, pair->agent.reads(answer.size()));
    }
    ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->used() == 0; }));
  }
}

// Links that never authorise announce requests at the cap, and drip or fall silent: nothing of them is read or
// charged, and they are never ended for the budget. Beside them an authorised agent's request that arrives slowly,
// for longer than the reclaim age, and a request sent before its server authorises, granted only after several
// reclaim ages, are both answered, and nobody is ended.
TEST_F(agent_bodies, links_that_never_authorise_hold_nothing_and_end_nobody) {
  enum class honest { slow_body, before_authorisation };
  constexpr int attackers = 8;
  const milliseconds age(200);
  io::proto::text_protocol_layer_options options;
  // The share takes a single request at the cap.
  options.body_budget = lasting_budget(4 * link_cap, age);
  store_update_files();
  start(options);
  std::vector<std::unique_ptr<pair_t>> unauthorised;
  const std::string capped = padded_request("lst", "111", link_cap);
  for (int i = 0; i < attackers; ++i) {
    unauthorised.push_back(join());
    unauthorised.back()->agent.sends(capped.substr(0, capped.find("\r\n") + 3 + i % 2));
  }
  const auto drip = [&] {
    boost::system::error_code ignored;
    for (std::size_t i = 0; i < unauthorised.size(); i += 2)
      boost::asio::write(unauthorised[i]->agent.socket, boost::asio::buffer("p", 1), ignored);
  };
  const auto nothing_charged = [&] { return options.body_budget->used() == 0 && options.body_budget->waiting() == 0; };
  for (const honest kind : {honest::slow_body, honest::before_authorisation}) {
    SCOPED_TRACE(static_cast<int>(kind));
    for (int i = 0; i < 4; ++i) {
      drip();
      std::this_thread::sleep_for(age / 4);
    }
    EXPECT_TRUE(nothing_charged());
    std::unique_ptr<pair_t> pair;
    const std::string request = padded_request("lst", "111", 20000);
    std::string answer;
    if (kind == honest::slow_body) {
      pair = honest_agent();
      // Five pieces, one every half reclaim age.
      const std::size_t piece = request.size() / 5 + 2;
      const std::string numbered = "1 " + request;
      for (std::size_t sent = 0; sent < numbered.size(); sent += piece) {
        pair->agent.writes(numbered.substr(sent, piece));
        drip();
        std::this_thread::sleep_for(age / 2);
      }
      answer = update_answer(3, 1, "helloworld!third");
    } else {
      pair = join();
      ask_authorisation(*pair);
      pair->agent.sends(request);
      for (int i = 0; i < 6; ++i) {
        drip();
        std::this_thread::sleep_for(age / 2);
      }
      EXPECT_TRUE(nothing_charged()) << "read before the authorisation";
      grant_authorisation(*pair);
      answer = update_answer(2, 1, "helloworld!third");
    }
    EXPECT_EQ(answer, pair->agent.reads(answer.size()));
    EXPECT_TRUE(lines_with(log, "Violation").empty());
    ASSERT_TRUE(test_support::eventually(nothing_charged));
  }
  for (const auto& attacker : unauthorised) EXPECT_EQ("", attacker->agent.within(milliseconds(1)));
}

// An authorised holder of the share whose own answer waits unread (its link held back for its own output, which its
// peer controls) still ages: it is ended once, and the newcomer that waits for the share is answered.
TEST_F(agent_bodies, a_holder_that_leaves_its_answer_unread_still_gives_way) {
  const milliseconds age(300);
  io::proto::text_protocol_layer_options options;
  options.body_budget = lasting_budget(4 * link_cap, age);
  options.output_high_water_mark = 64 * 1024;
  const file_t large{"big", std::string(16 << 20, 'b')};
  store("big", 5, large);
  store_update_files();
  start(options);
  const auto holder = join_with(options, std::chrono::seconds(120), &io::system_splice, false, 4096);
  authorise(*holder);
  announce(*holder, 2, "big", {large});
  const std::string capped = padded_request("lst", "111", link_cap);
  // Its answer fills its link past the mark; the request behind it takes the whole share.
  holder->agent.sends(update_request("big", "1") + "2 " + capped.substr(0, capped.find("\r\n") + 3));
  ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->used() == link_cap; }));

  const auto pair = honest_agent();
  pair->agent.sends(update_request("lst", "111"));
  const std::string answer = update_answer(3, 1, "helloworld!third");
  EXPECT_EQ(answer, pair->agent.reads(answer.size()));
  const std::vector<std::string> errors = lines_with(log, reclaimed_text);
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].find(link_name(*holder))) << errors[0];
}

// A newcomer that waits behind a server's list in the budget's line, not for the agents' share, ends nobody: an
// old agent body beside it is left alone, and the newcomer is answered once the list ahead has gone.
TEST_F(agent_bodies, nobody_is_ended_while_the_newcomer_waits_behind_a_servers_list) {
  const milliseconds age(200);
  io::proto::text_protocol_layer_options options;
  options.body_budget = lasting_budget(1600, age);
  store_update_files();
  start(options);
  // Every pair hears its list before the budget fills: a list waits in the same line.
  const auto old = honest_agent();
  const auto first_lister = honest_agent();
  const auto second_lister = honest_agent();
  const auto pair = honest_agent();
  // An old agent body of 100 bytes in a share of 400.
  const std::string small = padded_request("lst", "111", 100);
  old->agent.sends(small.substr(0, small.find("\r\n") + 3));
  ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->used() == 100; }));

  const auto list_of = [](std::size_t files) {
    std::vector<file_t> listed;
    for (std::size_t i = 0; i < files; ++i) listed.push_back({"n" + std::to_string(i), "x"});
    return listed;
  };
  // A list that holds most of the rest of the budget, half sent; then one that does not fit behind it. Each
  // lister's server sends its command number 3.
  const std::string first = "3 " + snf_update("big", 5, list_of(33));
  ASSERT_LT(1000u, first.size());
  ASSERT_GT(1500u, first.size());
  first_lister->server.writes(first.substr(0, first.size() / 2));
  ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->used() > 1000; }));
  const std::string second = "3 " + snf_update("more", 5, list_of(8));
  second_lister->server.writes(second);
  ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->waiting() == 1; }));

  pair->agent.sends(update_request("lst", "111"));
  ASSERT_TRUE(test_support::eventually([&] { return options.body_budget->waiting() == 2; }));
  EXPECT_EQ("", pair->agent.within(age * 4)) << "admitted past the list ahead";
  EXPECT_TRUE(lines_with(log, reclaimed_text).empty()) << "an agent ended for a wait it did not cause";

  first_lister->server.writes(first.substr(first.size() / 2));
  const std::string answer = update_answer(3, 1, "helloworld!third");
  EXPECT_EQ(answer, pair->agent.reads(answer.size()));
  EXPECT_TRUE(lines_with(log, reclaimed_text).empty());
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
