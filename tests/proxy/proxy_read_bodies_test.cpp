// Bodies the proxy reads itself: an agent's are capped at what an honest agent sends, those it never reads hold
// nothing, and a link whose body waits for the budget loses no time for it, not even in the drain behind its peer's
// end.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/proto/body_budget.h"
#include "proxy/proxy_fixture.h"
#include "proxy/update_request_reader.h"
#include "support/eventually.h"

namespace {

using namespace proxy_test;
using io::proto::body_budget_t;

// Kept to the program's end: a budget must outlive the connections that read through it, as the process-wide one does.
std::shared_ptr<body_budget_t> lasting_budget(std::uint64_t limit) {
  static std::vector<std::shared_ptr<body_budget_t>> kept;
  kept.push_back(std::make_shared<body_budget_t>(limit));
  return kept.back();
}

int lines_containing(const log_capture_t& log, const std::string& text) {
  int count = 0;
  for (const std::string& line : log.lines())
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

// An update request longer than any honest agent sends is refused at its header: one ERROR line names the agent link
// and the command, and the pair ends.
TEST_F(proxy_fixture, an_update_request_longer_than_an_honest_agent_sends_ends_its_pair) {
  start();
  const auto pair = join();
  authorise(*pair);
  const std::uint64_t length = cln_side::max_update_request_body + 1;
  pair->agent.sends("ARQ_UPDATE T" + std::to_string(length) + " lst\r\n5 2 ");
  EXPECT_TRUE(pair->agent.closed());
  EXPECT_TRUE(pair->server.closed());
  const std::string text = "Violation: command ARQ_UPDATE body of " + std::to_string(length) + " bytes";
  ASSERT_TRUE(test_support::eventually([&] { return lines_containing(log, text) == 1; }));
  for (const std::string& line : log.lines()) {
    if (line.find(text) == std::string::npos) continue;
    EXPECT_NE(std::string::npos, line.find(" ERR ")) << line;
    EXPECT_NE(std::string::npos, line.find("[Layer/ClnSide] tcp/127.0.0.1:")) << line;
  }
}

// The bodies of the agent's commands that the proxy only swallows are dropped as they come: a long one holds nothing
// of the budget, and the command does what it does without its body.
TEST_F(proxy_fixture, a_body_the_proxy_never_reads_holds_none_of_the_budget) {
  start();
  const auto budget = lasting_budget(4096);
  io::proto::text_protocol_layer_options options;
  options.body_budget = budget;
  const auto pair = join_with(options);
  authorise(*pair);
  const std::string body(1 << 20, 's');
  pair->agent.sends("ANF_STATE T" + std::to_string(body.size()) + " plat\r\n" + body.substr(0, body.size() / 2));
  // A while for the proxy to read what came.
  std::this_thread::sleep_for(quiet);
  EXPECT_EQ(0u, budget->used());
  pair->agent.writes(body.substr(body.size() / 2) + "\r\n");
  EXPECT_EQ("1 ANF_STATE plat\r\n", pair->server.line());
  EXPECT_EQ(0u, budget->used());
}

// The server ends its side behind a list whose body waits for the budget (the agent's update request holds it): the
// drain behind that end counts none of the wait, however much longer than the linger it lasts, and once the request is
// whole the list is read, relayed, and the end follows it.
TEST_F(proxy_fixture, the_drain_behind_an_end_counts_no_time_a_body_waits_for_the_budget) {
  start();
  constexpr std::uint64_t limit = 4096;
  const auto budget = lasting_budget(limit);
  io::proto::text_protocol_layer_options options;
  options.body_budget = budget;
  const auto pair = join_with(options);
  own->set_linger_time(milliseconds(300));
  authorise(*pair);
  announce(*pair, 2);

  // Fields after the mask are ignored: they only make the request long enough to hold nearly all the budget.
  const std::string request = "5 2 000 " + std::string(limit - 100, 'p');
  pair->agent.sends("ARQ_UPDATE T" + std::to_string(request.size()) + " lst\r\n" + request.substr(0, 10));
  ASSERT_TRUE(test_support::eventually([&] { return budget->used() == request.size(); }));
  pair->server.sends(snf_update("other", 7, update_files));
  pair->server.socket.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(test_support::eventually([&] { return budget->waiting() == 1; }));
  // Three linger times, all of them spent waiting for the budget.
  std::this_thread::sleep_for(milliseconds(900));
  pair->agent.writes(request.substr(10) + "\r\n");

  const std::string relayed = relayed_snf_update("other", 7, update_files);
  std::string got;
  while (got.find(relayed) == std::string::npos) {
    const std::string more = pair->agent.within(patient);
    if (more.empty()) break;
    got += more;
  }
  EXPECT_NE(std::string::npos, got.find(relayed)) << got;
  EXPECT_TRUE(pair->agent.closed());
  EXPECT_EQ(0, lines_containing(log, "connection dropped"));
}

}  // namespace
