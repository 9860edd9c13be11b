// A download goes only where a link can carry it: once a server link stops carrying downloads, whatever waited on it
// goes back at once, and another agent's free link fetches those files within seconds, not behind a stall.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "proxy/proxy_connection_test_access.h"
#include "proxy/proxy_fixture.h"
#include "proxy/srv_side_test_access.h"
#include "support/eventually.h"
#include "support/fd_reads.h"

namespace {

using namespace proxy_test;

// Far below the download stall and the body stall, which a download left on a link that cannot carry it would wait
// for; far above what a loaded machine takes to fetch a few files.
constexpr milliseconds prompt{15000};

// The lists every agent asks for, in the order of its requests: request 1 is for "lst", 2 for "two", 3 for "three".
struct list_t {
  std::string name;
  std::vector<file_t> files;
  std::string mask;
  std::string contents;
};
const std::vector<list_t>& lists() {
  static const std::vector<list_t> all = {{"lst", update_files, "100", "hello"},
                                          {"two", {{"g0", "again"}}, "1", "again"},
                                          {"three", {{"h0", "third"}}, "1", "third"}};
  return all;
}

// How the first agent's server link stops carrying downloads while "lst" is in flight on it and the others wait.
enum class stop_by {
  agent_end,
  agent_end_in_a_ranged_answer,
  server_close_after_its_answer,
  server_half_close_in_its_answer,
  install,
  agent_reset,
  violation,
  server_reset,
  silent_server,
  stall_inside_an_answer,
  server_answers_and_half_closes,
  server_answers_and_closes,
  proxy_stop,
  server_end_after_the_agents,
  slow_answer_after_the_agents_end
};

struct stop_case {
  const char* label;
  stop_by by;
  // The first link's server still answers "lst" once the other agent has the rest: the answer could still come.
  bool first_answers;
  // Downloads the other agent's link runs: the lists the first link did not bring in.
  std::size_t other_fetches;
  // The server failed "lst" ("the next one waits 1 s"), and the other agent gets it after that back-off.
  bool server_failed;
  // The first link's server let "lst" stall.
  bool stalled;
  // "lst" went back to the cache for reasons not the server's; "two" and "three", which waited, always do.
  bool lst_given_back;
};

void PrintTo(const stop_case& c, std::ostream* out) {
  *out << c.label;
}

// Short enough for the rows whose server goes silent, long enough for the others never to see it.
std::chrono::steady_clock::duration stall_time_of(stop_by by) {
  if (by == stop_by::silent_server || by == stop_by::stall_inside_an_answer) return std::chrono::seconds(1);
  return std::chrono::seconds(120);
}

class download_carry_test : public proxy_fixture, public ::testing::WithParamInterface<stop_case> {
 protected:
  void SetUp() override { start(); }

  void authorise_and_announce(pair_t& pair) {
    authorise(pair);
    for (std::size_t i = 0; i < lists().size(); ++i)
      announce(pair, 2 + static_cast<int>(i), lists()[i].name, lists()[i].files);
  }

  // Every list's request, in one write.
  static void asks_for_every_list(pair_t& pair) {
    std::string requests;
    for (const list_t& list : lists())
      requests += std::to_string(pair.agent.seq++) + " " + update_request(list.name, list.mask);
    pair.agent.writes(requests);
  }

  static bool has_input(peer_t& peer, milliseconds bound) {
    const int fd = peer.socket.native_handle();
    return test_support::eventually(
        [fd] {
          int count = 0;
          return ::ioctl(fd, FIONREAD, &count) == 0 && count > 0;
        },
        bound);
  }

  // The server's whole answer to a download request for list: one range, acknowledged next.
  static void answers(pair_t& pair, const list_t& list, int& seq) {
    const int answer = pair.server.seq;
    pair.server.sends(with_body("SRS_UPDATE 9 R0:5 S5", list.contents));
    EXPECT_EQ(std::to_string(seq++) + " ACK_RANGE " + std::to_string(answer) + " R0:5\r\n", pair.server.line());
  }

  // The server of pair serves count download requests, one at a time, each as soon as it comes.
  static void serves(pair_t& pair, std::size_t count) {
    int seq = 1;
    for (std::size_t served = 0; served < count; ++served) {
      ASSERT_TRUE(has_input(pair.server, prompt)) << "no download request " << served + 1 << " of " << count;
      const std::string request = pair.server.command();
      const auto list = std::find_if(lists().begin(), lists().end(), [&](const list_t& l) {
        return request == std::to_string(seq) + " " + update_request(l.name, l.mask);
      });
      ASSERT_NE(lists().end(), list) << request;
      ++seq;
      answers(pair, *list, seq);
    }
  }

  // The agent's three answers, numbered 5 to 7 in the order they come, each for the request it answers.
  static void has_every_list(pair_t& pair) {
    std::vector<bool> answered(lists().size(), false);
    for (int seq = 5; seq < 5 + static_cast<int>(lists().size()); ++seq) {
      const std::size_t size = update_answer(seq, 1, "hello").size();
      const std::string answer = test_support::read_for(pair.agent.socket.native_handle(), prompt, size);
      bool known = false;
      for (std::size_t i = 0; i < lists().size(); ++i) {
        if (answered[i] || answer != update_answer(seq, static_cast<int>(i) + 1, lists()[i].contents)) continue;
        answered[i] = known = true;
      }
      EXPECT_TRUE(known) << "answer " << seq << ": " << answer;
    }
  }

  std::size_t lines_with(const std::string& text) const {
    const std::vector<std::string> lines = log.lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

  bool logged_within(const std::string& text, milliseconds bound) const {
    return test_support::eventually([&] { return lines_with(text) > 0; }, bound);
  }

  // The first agent reads its answer for "lst", then its server's end.
  static void reads_its_answer_then_the_end(pair_t& first) {
    const std::string answer = update_answer(5, 1, "hello");
    EXPECT_EQ(answer, test_support::read_for(first.agent.socket.native_handle(), prompt, answer.size()));
    EXPECT_TRUE(first.agent.closed()) << "the server's end was not passed on";
  }

  // The first agent's link stops carrying downloads as the case says.
  void stops(pair_t& first, stop_by by) {
    const int agent = first.agent.socket.native_handle();
    const int server = first.server.socket.native_handle();
    switch (by) {
      case stop_by::agent_end:
      case stop_by::agent_end_in_a_ranged_answer:
      case stop_by::server_close_after_its_answer:
        ::shutdown(agent, SHUT_WR);
        EXPECT_TRUE(first.server.closed()) << "something of the proxy's went behind the agent's end";
        // The first of two ranges, whose acknowledgement cannot leave any more.
        if (by == stop_by::agent_end_in_a_ranged_answer) first.server.sends(with_body("SRS_UPDATE 9 R0:3 S5", "hel"));
        return;
      case stop_by::server_half_close_in_its_answer: {
        const int answer = first.server.seq;
        first.server.sends(with_body("SRS_UPDATE 9 R0:3 S5", "hel"));
        EXPECT_EQ("2 ACK_RANGE " + std::to_string(answer) + " R0:3\r\n", first.server.line());
        ::shutdown(first.server.socket.native_handle(), SHUT_WR);
        EXPECT_TRUE(first.agent.closed()) << "the server's end was not passed on";
        return;
      }
      case stop_by::install:
        first.agent.sends("INSTALL\r\n");
        EXPECT_EQ("2 INSTALL\r\n", first.server.line());
        return;
      case stop_by::agent_reset:
        first.agent.socket.set_option(boost::asio::socket_base::linger(true, 0));
        first.agent.socket.close();
        EXPECT_TRUE(first.server.closed());
        return;
      case stop_by::violation:
        // A relayed body far past the largest the proxy takes.
        first.agent.sends("NOTE T999999999999\r\n");
        EXPECT_TRUE(first.server.closed());
        return;
      case stop_by::server_reset:
        first.server.socket.set_option(boost::asio::socket_base::linger(true, 0));
        first.server.socket.close();
        EXPECT_TRUE(first.agent.closed());
        return;
      case stop_by::silent_server:
      case stop_by::stall_inside_an_answer: {
        if (by == stop_by::stall_inside_an_answer)
          first.server.writes(std::to_string(first.server.seq++) + " SRS_UPDATE T5 9 R0:5 S5\r\nhe");
        EXPECT_TRUE(logged_within("stalled", prompt));
        // Looked at on the strand, behind the stall's own handler.
        EXPECT_EQ(0u, srv_side_test_access::waiting_downloads(*proxy_connection_test_access::server_side(*own)))
            << "what waited did not go back at the stall";
        return;
      }
      case stop_by::server_answers_and_half_closes:
      case stop_by::server_answers_and_closes: {
        const int answer = first.server.seq;
        // Corked, the answer and the end arrive in one segment: the end is in the proxy's socket before the proxy
        // reads the answer, behind which the next download would start.
        const int cork = 1;
        ::setsockopt(server, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        first.server.sends(with_body("SRS_UPDATE 9 R0:5 S5", "hello"));
        if (by == stop_by::server_answers_and_closes) {
          first.server.socket.close();
        } else {
          ::shutdown(server, SHUT_WR);
          EXPECT_EQ("2 ACK_RANGE " + std::to_string(answer) + " R0:5\r\n", first.server.line());
        }
        reads_its_answer_then_the_end(first);
        return;
      }
      case stop_by::proxy_stop:
        EXPECT_TRUE(proxy_connection_test_access::stop(own));
        return;
      case stop_by::server_end_after_the_agents:
        ::shutdown(agent, SHUT_WR);
        EXPECT_TRUE(first.server.closed());
        first.server.socket.close();
        EXPECT_TRUE(first.agent.closed());
        return;
      case stop_by::slow_answer_after_the_agents_end:
        ::shutdown(agent, SHUT_WR);
        EXPECT_TRUE(first.server.closed());
        // The answer's keep-alive falls due while it streams: it must not go into the ended output.
        first.server.writes(std::to_string(first.server.seq++) + " SRS_UPDATE T5 9 R0:5 S5\r\nhe");
        EXPECT_TRUE(test_support::eventually(
            [&] { return lines_with("Keep-alive of a download answer not sent") + lines_with("past the end") > 0; },
            prompt));
        first.server.writes("llo\r\n");
        return;
    }
  }
};

// The first agent asks for three missing lists: "lst" goes out on its link, the other two wait behind it. Its link
// then stops carrying downloads. Another agent asks for the same lists on its own free link and has every one within
// seconds: the two that waited went back at once, and "lst" came with its answer, went back, or failed at once. Only
// a server that ended its side inside an answer it owed counts for the back-off, and nothing of the proxy's is ever
// written into an ended output.
TEST_P(download_carry_test, what_a_link_can_no_longer_carry_goes_to_another_at_once) {
  const stop_case& c = GetParam();
  io::proto::text_protocol_layer_options options;
  if (c.by == stop_by::slow_answer_after_the_agents_end)
    options.download_alive_period = boost::posix_time::milliseconds(50);
  const auto first = join_with(options, stall_time_of(c.by));
  const auto other = join();
  authorise_and_announce(*first);
  authorise_and_announce(*other);
  asks_for_every_list(*first);
  ASSERT_EQ("1 " + update_request("lst", "100"), first->server.command());
  const auto server_side = proxy_connection_test_access::server_side(*own);
  ASSERT_TRUE(test_support::eventually([&] { return srv_side_test_access::waiting_downloads(*server_side) == 2; }));

  // Behind a stall the other agent waits already, so that the first link, which may take back what nobody else
  // waits for, never has a chance to.
  if (c.stalled) asks_for_every_list(*other);
  ASSERT_NO_FATAL_FAILURE(stops(*first, c.by));
  if (!c.stalled) asks_for_every_list(*other);
  ASSERT_NO_FATAL_FAILURE(serves(*other, c.other_fetches));
  if (c.first_answers) {
    first->server.sends(with_body("SRS_UPDATE 9 R0:5 S5", "hello"));
    if (c.by == stop_by::server_close_after_its_answer) first->server.socket.close();
  }
  ASSERT_NO_FATAL_FAILURE(has_every_list(*other));
  EXPECT_EQ("", other->server.within(quiet)) << "one download a list";
  if (first->server.socket.is_open()) {
    EXPECT_EQ("", first->server.within(quiet)) << "asked again on the first link";
  }

  EXPECT_EQ(0u, lines_with("past the end of the output")) << "a request went into an ended output";
  EXPECT_EQ(c.stalled ? 1u : 0u, lines_with("stalled"));
  EXPECT_EQ(c.lst_given_back ? 1u : 0u, lines_with("Download of list lst given back"));
  for (const char* waited : {"two", "three"})
    EXPECT_EQ(1u, lines_with("Download of list " + std::string(waited) + " given back")) << waited;
  EXPECT_EQ(c.server_failed ? 1u : 0u, lines_with("the next one waits"));
  if (c.by == stop_by::server_half_close_in_its_answer) {
    EXPECT_EQ(1u, lines_with("ended as failed: the server ended its side before its answer"));
  }
}

// label, by, first_answers, other_fetches, server_failed, stalled, lst_given_back
INSTANTIATE_TEST_SUITE_P(
    stops, download_carry_test,
    ::testing::Values(
        stop_case{"agent_end", stop_by::agent_end, true, 2, false, false, false},
        stop_case{"agent_end_in_a_ranged_answer", stop_by::agent_end_in_a_ranged_answer, false, 3, false, false, true},
        stop_case{"server_close_after_its_answer", stop_by::server_close_after_its_answer, true, 2, false, false,
                  false},
        stop_case{"server_half_close_in_its_answer", stop_by::server_half_close_in_its_answer, false, 3, true, false,
                  false},
        stop_case{"install", stop_by::install, true, 2, false, false, true},
        stop_case{"agent_reset", stop_by::agent_reset, false, 3, false, false, true},
        stop_case{"violation", stop_by::violation, false, 3, false, false, true},
        stop_case{"server_reset", stop_by::server_reset, false, 3, true, false, false},
        stop_case{"silent_server", stop_by::silent_server, false, 3, true, true, false},
        stop_case{"stall_inside_an_answer", stop_by::stall_inside_an_answer, false, 3, true, true, false},
        stop_case{"server_answers_and_half_closes", stop_by::server_answers_and_half_closes, false, 2, false, false,
                  false},
        stop_case{"server_answers_and_closes", stop_by::server_answers_and_closes, false, 2, false, false, false},
        stop_case{"proxy_stop", stop_by::proxy_stop, false, 3, false, false, true},
        stop_case{"server_end_after_the_agents", stop_by::server_end_after_the_agents, false, 3, false, false, true},
        stop_case{"slow_answer_after_the_agents_end", stop_by::slow_answer_after_the_agents_end, false, 2, false, false,
                  false}),
    [](const ::testing::TestParamInfo<stop_case>& info) { return std::string(info.param.label); });

}  // namespace
