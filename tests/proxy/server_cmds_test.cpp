// The server's commands as the server-side handlers take them: the proxy's own answers, the announced file lists,
// the download answers, and what ends the server link.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/srv_side_fixture.h"

namespace {

using namespace srv_side_test;
typedef srv_side::layer_t layer_t;

// Everything up to and including the next "\r\n" on fd.
std::string line_on(int fd) {
  std::string line;
  while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    const std::string byte = read_for(fd, 1);
    if (byte.empty()) break;
    line += byte;
  }
  return line;
}

class server_cmds_fixture : public srv_side_fixture {
 protected:
  // Authorised on a plain link: the commands after this change no link's mode.
  void authorise() {
    connect_server();
    server_sends("PROTOCOL 3 0 NONE\r\n");
    server_sends("AUTHORIZE OK\r\n");
    const std::string relayed = "0 PROTOCOL 3 0 NONE\r\n1 AUTHORIZE OK\r\n";
    ASSERT_EQ(relayed, agent_reads(relayed.size()));
    agent_seq = 2;
  }

  // One command from the server, numbered in turn.
  void server_sends(const std::string& command) { server_writes(std::to_string(server_seq++) + " " + command); }

  std::string server_line() { return line_on(server.native_handle()); }
  std::string agent_line() { return line_on(agent.native_handle()); }

  // A command relayed to the agent after everything before it: what came before was nothing else.
  void expect_agent_next(const std::string& command) {
    EXPECT_EQ(std::to_string(agent_seq++) + " " + command, agent_line());
  }

  bool server_link_closed() { return read_for(server.native_handle(), 1).empty(); }

  int server_seq = 0;
  int agent_seq = 0;
};

TEST_F(server_cmds_fixture, a_ping_is_answered_with_its_first_parameter_and_from_2_4_the_time) {
  struct ping_case {
    std::pair<int, int> announced;
    std::string params;
    // The answer's pattern; "T" stands for the time in 10-ns ticks.
    std::string answer;
  };
  // Versions only ever fall: the table runs from before any "PROTOCOL" down to 2.3.
  const std::vector<ping_case> cases = {
      {{INT32_MAX, INT32_MAX}, " 77", "PONG 77 T"},
      {{INT32_MAX, INT32_MAX}, "", "PONG T"},
      {{2, 4}, " 77 88", "PONG 77 T"},
      {{2, 4}, " a%Sb", "PONG a%Sb T"},
      {{2, 3}, " 77", "PONG 77"},
      {{2, 3}, " 77 88", "PONG 77"},
      {{2, 3}, "", "PONG"},
  };
  connect_server();
  int seq = 0;
  for (const ping_case& c : cases) {
    SCOPED_TRACE(c.params + " on " + std::to_string(c.announced.first) + "." + std::to_string(c.announced.second));
    on_strand([&] { connection->lower_version(c.announced.first, c.announced.second); });
    server_sends("PING" + c.params + "\r\n");
    std::string pattern = std::to_string(seq++) + " " + c.answer + "\r\n";
    const std::size_t time = pattern.find('T');
    // 10-ns ticks since the year 1 pass 6.3e18 in 2000.
    if (time != std::string::npos) pattern.replace(time, 1, "6[3-9][0-9]{17}");
    const std::string answer = server_line();
    EXPECT_TRUE(std::regex_match(answer, std::regex(pattern))) << answer;
  }
  // Nothing reached the agent, and the link still waits for authorisation.
  server_sends("GOTIT\r\n");
  expect_agent_next("GOTIT\r\n");
  EXPECT_TRUE(srv_side_test_access::is_in<layer_t::st_wait_authorize_t>(*srv));
}

TEST_F(server_cmds_fixture, a_file_list_goes_to_the_proxy_connection_read_and_without_its_final_line_feed) {
  std::mutex mutex;
  std::vector<std::string> heard;
  wiring->on_list = [&](const std::string& list, std::uint64_t revision, std::int32_t list_number,
                        std::vector<cache::file_info_t> files, const io::proto::params_range& params,
                        const std::vector<char>& body) {
    std::string line = list + " " + std::to_string(revision) + " " + std::to_string(list_number) + " [";
    for (const cache::file_info_t& file : files) line += file.name + "," + std::to_string(file.size) + ";";
    line += "] <" + std::string(params.begin(), params.end()) + "> <" + std::string(body.begin(), body.end()) + ">";
    std::lock_guard<std::mutex> lock(mutex);
    heard.push_back(line);
  };
  authorise();
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string body = "5\n2\n1024 " + md5 + " my file  \n";
  server_sends("SNF_UPDATE T" + std::to_string(body.size()) + " my%Slist more\r\n" + body + "\r\n");
  server_sends("SNF_UPDATE\r\n");
  server_sends("GOTIT\r\n");
  expect_agent_next("GOTIT\r\n");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(
      std::vector<std::string>{"my list 5 2 [my file,1024;] <my%Slist more> <" + body.substr(0, body.size() - 1) + ">"},
      heard);
  EXPECT_NE(-1, log.find_ending(": Violation: SNF_UPDATE without list name"));
}

class conversion_failure_test : public server_cmds_fixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(conversion_failure_test, a_file_list_or_configuration_that_does_not_convert_ends_the_server_link) {
  authorise();
  server_sends(GetParam());
  EXPECT_TRUE(server_link_closed());
  EXPECT_TRUE(test_support::eventually([&] { return srv_side_test_access::is_in<layer_t::st_disconnected_t>(*srv); }));
}

// A carriage return before the first line feed; no body at all; a key that is not decimal digits only.
INSTANTIATE_TEST_SUITE_P(commands, conversion_failure_test,
                         ::testing::Values("SNF_UPDATE T5 lst\r\n5\r\n2\n\r\n", "SNF_UPDATE N lst\r\n",
                                           "CONFIG 12 -5\r\n"));

// The cache's part of a download: it keeps the body's bytes and how the download ended.
class kept_download_t : public srv_side::download_context_t {
 public:
  kept_download_t() : download_context_t(cache::repo_key_t{"lst", 1234, "win"}, {'0', '1', '1', '0'}) {
    list_number = 5;
  }
  ~kept_download_t() override = default;

  void store(const char* data, std::uint64_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.append(data, size);
  }
  void done(bool ok_) override {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = ok_ ? "ok" : "failed";
  }
  void abandon(bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = "abandoned";
  }
  std::string bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  std::string outcome() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
  }

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
  std::string outcome_ = "running";
};

class download_answer_fixture : public server_cmds_fixture {
 protected:
  // The download's request went out as the server link's first command of the proxy's own.
  void start_download(std::pair<int, int> version) {
    authorise();
    on_strand([&] { connection->lower_version(version.first, version.second); });
    srv->post_download_update_request(running);
    ASSERT_EQ(arq_of("lst", 0), server_reads(arq_of("lst", 0).size()));
  }

  boost::shared_ptr<kept_download_t> running = boost::make_shared<kept_download_t>();
};

TEST_F(download_answer_fixture, before_2_9_one_answer_ends_the_download_without_acknowledgement) {
  start_download({2, 8});
  server_sends("SRS_UPDATE T10 7 R0:5 S10\r\n0123456789\r\n");
  // The server's next "PING" is answered as the proxy's next command: no "ACK_RANGE" came before it.
  server_sends("PING\r\n");
  EXPECT_EQ(0u, server_line().find("1 PONG "));
  EXPECT_EQ("0123456789", running->bytes());
  EXPECT_EQ("ok", running->outcome());
  EXPECT_TRUE(srv_side_test_access::is_in<layer_t::st_ready_t>(*srv));
}

TEST_F(download_answer_fixture, from_2_9_each_range_is_acknowledged_and_the_last_ends_the_download) {
  start_download({2, 9});
  server_sends("SRS_UPDATE T4 req R0:4 S10\r\n0123\r\n");
  EXPECT_EQ("1 ACK_RANGE " + std::to_string(server_seq - 1) + " R0:4\r\n", server_line());
  EXPECT_EQ("running", running->outcome());
  EXPECT_EQ(running, running_download());
  // Any leading character will do.
  server_sends("SRS_UPDATE T6 req X4:10 S10\r\n456789\r\n");
  EXPECT_EQ("2 ACK_RANGE " + std::to_string(server_seq - 1) + " X4:10\r\n", server_line());
  EXPECT_TRUE(test_support::eventually([&] { return running->outcome() == "ok"; }));
  EXPECT_EQ("0123456789", running->bytes());
  EXPECT_TRUE(srv_side_test_access::is_in<layer_t::st_ready_t>(*srv));
}

class range_failure_test : public download_answer_fixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(range_failure_test, a_range_that_does_not_convert_ends_the_link_before_a_byte_reaches_the_download) {
  start_download({2, 9});
  server_sends("SRS_UPDATE T4 " + GetParam() + "\r\n0123\r\n");
  EXPECT_TRUE(server_link_closed());
  EXPECT_TRUE(test_support::eventually([&] { return running->outcome() == "failed"; }));
  EXPECT_EQ("", running->bytes());
}

INSTANTIATE_TEST_SUITE_P(params, range_failure_test,
                         ::testing::Values("req R0-4 S4", "req R:4 S4", "req R0:4 S", "req R0:4", "req",
                                           "req R0:+4 S4"));

struct range_mismatch_case {
  const char* name;
  // The range 0:4 was taken before the stray one came.
  bool after_first_range;
  std::string stray_range;
  std::string violation;
};

void PrintTo(const range_mismatch_case& c, std::ostream* out) {
  *out << c.name;
}

class range_mismatch_test : public download_answer_fixture, public ::testing::WithParamInterface<range_mismatch_case> {
 protected:
  // The answer is acknowledged as the proxy's next command.
  void send_acknowledged(const std::string& range, const std::string& bytes) {
    server_sends("SRS_UPDATE T" + std::to_string(bytes.size()) + " req " + range + " S10\r\n" + bytes + "\r\n");
    EXPECT_EQ(std::to_string(ack_seq++) + " ACK_RANGE " + std::to_string(server_seq - 1) + " " + range + "\r\n",
              server_line());
  }

  int ack_seq = 1;
};

TEST_P(range_mismatch_test, a_range_that_does_not_continue_the_download_is_dropped_and_the_download_waits_on) {
  const range_mismatch_case& c = GetParam();
  start_download({2, 9});
  if (c.after_first_range) send_acknowledged("R0:4", "0123");
  server_sends("SRS_UPDATE T4 req " + c.stray_range + " S10\r\nwxyz\r\n");
  if (!c.after_first_range) send_acknowledged("R0:4", "0123");
  // Numbered right after the previous one: the stray range was never acknowledged.
  send_acknowledged("R4:10", "456789");
  EXPECT_NE(-1, log.find_ending(": Violation: " + c.violation));
  EXPECT_TRUE(test_support::eventually([&] { return running->outcome() == "ok"; }));
  EXPECT_EQ("0123456789", running->bytes());
}

INSTANTIATE_TEST_SUITE_P(
    ranges, range_mismatch_test,
    ::testing::Values(range_mismatch_case{"first_not_at_0", false, "R4:10", "SRS_UPDATE range begins at 4, expected 0"},
                      range_mismatch_case{"gap", true, "R5:10", "SRS_UPDATE range begins at 5, expected 4"},
                      range_mismatch_case{"repeat", true, "R0:4", "SRS_UPDATE range begins at 0, expected 4"}));

TEST_F(server_cmds_fixture, an_answer_no_download_expects_is_a_violation_and_the_link_goes_on) {
  authorise();
  on_strand([&] { connection->lower_version(2, 9); });
  server_sends("SRS_UPDATE T4 req R0:4 S4\r\n0123\r\n");
  server_sends("SRS_UPDATE N req R0:0 S0\r\n");
  server_sends("PING\r\n");
  // Neither answer was acknowledged: the proxy's first command is the answer to the "PING".
  EXPECT_EQ(0u, server_line().find("0 PONG "));
  EXPECT_TRUE(test_support::eventually([&] { return log.find_ending(": Violation: unexpected SRS_UPDATE") != -1; }));
  EXPECT_TRUE(srv_side_test_access::is_in<layer_t::st_ready_init_t>(*srv));
}

struct open_range_case {
  const char* name;
  // Taken and acknowledged before the range that cannot continue the download.
  std::vector<std::string> before;
  std::string range;
  std::string bytes;
  std::string fault;
};

void PrintTo(const open_range_case& c, std::ostream* out) {
  *out << c.name;
}

class open_range_test : public download_answer_fixture, public ::testing::WithParamInterface<open_range_case> {};

// A range that would leave the download open for good ends it as failed, unacknowledged.
TEST_P(open_range_test, a_range_that_cannot_end_the_download_ends_it_as_failed) {
  const open_range_case& c = GetParam();
  start_download({2, 9});
  int proxy_seq = 1;
  for (const std::string& range : c.before) {
    server_sends("SRS_UPDATE T4 req " + range + "\r\n0123\r\n");
    EXPECT_EQ(std::to_string(proxy_seq++) + " ACK_RANGE " + std::to_string(server_seq - 1) + " " +
                  range.substr(0, range.find(' ')) + "\r\n",
              server_line());
  }
  server_sends("SRS_UPDATE T" + std::to_string(c.bytes.size()) + " req " + c.range + "\r\n" + c.bytes + "\r\n");
  server_sends("PING\r\n");
  EXPECT_EQ(0u, server_line().find(std::to_string(proxy_seq) + " PONG ")) << "no acknowledgement";
  EXPECT_EQ("failed", running->outcome());
  EXPECT_TRUE(srv_side_test_access::is_in<layer_t::st_ready_t>(*srv));
  EXPECT_NE(-1, log.find_ending(c.fault + ", download ended as failed"));
}

INSTANTIATE_TEST_SUITE_P(
    ranges, open_range_test,
    ::testing::Values(
        open_range_case{"past_the_total", {}, "R0:12 S10", "0123456789ab", "range 0:12 of 10 ends past the total size"},
        open_range_case{
            "total_changes", {"R0:4 S10"}, "R4:10 S12", "456789", "range 4:10 of 12 changes the total size"},
        open_range_case{"body_shorter", {}, "R0:4 S10", "012", "range 0:4 of 10 differs from its body length"},
        open_range_case{"backwards", {"R0:4 S10"}, "R4:2 S10", "xy", "range 4:2 of 10 ends before it begins"}));

// The first answer never comes: the download ends as failed after the stall time, and the one behind it goes back
// rather than start on a link whose server let a download stall.
TEST_F(download_answer_fixture, a_download_whose_answer_never_comes_ends_after_the_stall_time) {
  srv->set_download_stall_time(std::chrono::milliseconds(200));
  start_download({2, 9});
  const auto behind = boost::make_shared<kept_download_t>();
  srv->post_download_update_request(behind);
  ASSERT_TRUE(test_support::eventually([&] { return srv_side_test_access::waiting_downloads(*srv) == 1; }));
  EXPECT_TRUE(test_support::eventually([&] { return running->outcome() == "failed"; }));
  EXPECT_NE(-1, log.find_ending("[Srv] " + srv->name() + ": Download of list lst stalled for 0.2 s, ended as failed"));
  EXPECT_TRUE(
      test_support::eventually([&] { return log.find_ending("lst given back: the link cannot carry it") != -1; }));
  EXPECT_EQ("running", behind->outcome()) << "never started, never done";
  EXPECT_TRUE(test_support::run_on(srv->text_layer->strand(), [&] { return srv->let_download_stall(); }));
  EXPECT_EQ("", test_support::read_for(server.native_handle(), std::chrono::milliseconds(300)))
      << "no request behind the stall";
}

// The answer stops mid-body: the download is abandoned at once, and ends as failed, unacknowledged, when the body
// is complete after all.
TEST_F(download_answer_fixture, a_download_whose_answer_stops_mid_body_is_abandoned_and_ends_with_the_answer) {
  // Long enough for the rest to come before the silence counts a second time.
  srv->set_download_stall_time(std::chrono::seconds(1));
  start_download({2, 9});
  server_sends("SRS_UPDATE T10 req R0:10 S10\r\n01234");
  ASSERT_TRUE(test_support::eventually([&] { return running->outcome() == "abandoned"; }));
  EXPECT_EQ(running, running_download()) << "running until its answer ends";
  server_writes("56789\r\n");
  server_sends("PING\r\n");
  EXPECT_EQ(0u, server_line().find("1 PONG ")) << "no acknowledgement";
  EXPECT_EQ("failed", running->outcome());
  EXPECT_TRUE(srv_side_test_access::is_in<layer_t::st_ready_t>(*srv));
}

// An abandoned answer that stays silent would keep every later download off the link: the link goes.
TEST_F(download_answer_fixture, an_abandoned_answer_that_stays_silent_drops_the_server_link) {
  srv->set_download_stall_time(std::chrono::milliseconds(200));
  start_download({2, 9});
  server_sends("SRS_UPDATE T10 req R0:10 S10\r\n01234");
  EXPECT_TRUE(server_link_closed());
  EXPECT_TRUE(test_support::eventually([&] { return running->outcome() == "failed"; }));
  EXPECT_NE(-1, log.find_ending(": Download answer of list lst silent for 0.2 s more, server link dropped"));
}

// A stall time of 0 is never: an answer that stops mid-body keeps its download, which ends well once the rest comes.
// Read as "at once", it would be abandoned at the watch's first look, a millisecond in.
TEST_F(download_answer_fixture, a_download_stall_time_of_0_never_abandons_a_silent_answer) {
  srv->set_download_stall_time(std::chrono::milliseconds(0));
  start_download({2, 9});
  server_sends("SRS_UPDATE T10 req R0:10 S10\r\n01234");
  // Many looks of a positive watch.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ("running", running->outcome());
  server_writes("56789\r\n");
  EXPECT_EQ("1 ACK_RANGE " + std::to_string(server_seq - 1) + " R0:10\r\n", server_line());
  EXPECT_TRUE(test_support::eventually([&] { return running->outcome() == "ok"; }));
  EXPECT_EQ("0123456789", running->bytes());
}

// A download that keeps receiving is not stalled, however long it takes in all.
TEST_F(download_answer_fixture, a_download_that_keeps_receiving_outlasts_the_stall_time) {
  srv->set_download_stall_time(std::chrono::seconds(1));
  start_download({2, 9});
  server_sends("SRS_UPDATE T10 req R0:10 S10\r\n");
  for (char c = '0'; c <= '9'; ++c) {
    server_writes(std::string(1, c));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  server_writes("\r\n");
  EXPECT_EQ("1 ACK_RANGE " + std::to_string(server_seq - 1) + " R0:10\r\n", server_line());
  EXPECT_TRUE(test_support::eventually([&] { return running->outcome() == "ok"; }));
  EXPECT_EQ("0123456789", running->bytes());
}

}  // namespace
