// Update files through the real proxy: served from the repository, downloaded from the server once for every agent
// that waits, and never handed out unless verified.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "proxy/download_context.h"
#include "proxy/proxy_connection_test_access.h"
#include "proxy/proxy_fixture.h"
#include "proxy/srv_side_test_access.h"
#include "support/eventually.h"
#include "support/run_on.h"

namespace {

using namespace proxy_test;

const std::vector<file_t>& files = update_files;

// The first file of list "lst", asked by the agent as its request 3 and fetched whole from the server.
void fetches_the_first_file(pair_t& pair) {
  pair.agent.sends(update_request("lst", "100"));
  EXPECT_EQ("1 " + update_request("lst", "100"), pair.server.command());
  pair.server.sends(with_body("SRS_UPDATE 9 R0:5 S5", "hello"));
  EXPECT_EQ(update_answer(3, 1, "hello"), pair.agent.reads(update_answer(3, 1, "hello").size()));
}

TEST_F(proxy_fixture, files_in_the_repository_are_answered_at_once_without_the_server) {
  store("lst", 5, files[0]);
  store("lst", 5, files[1]);
  start();
  const auto pair = join();
  authorise(*pair);
  announce(*pair, 2);
  pair->agent.sends(update_request("lst", "110"));
  EXPECT_EQ(update_answer(3, 1, "helloworld!"), pair->agent.reads(update_answer(3, 1, "helloworld!").size()));
  // The server hears the agent's next command as the proxy's next: no request of the proxy's came before it.
  pair->agent.sends("GOTIT\r\n");
  EXPECT_EQ("1 GOTIT\r\n", pair->server.line());
}

// With several requests open on one link, each answer carries the number of the request it answers.
TEST_F(proxy_fixture, each_update_answer_carries_the_number_of_the_request_it_answers) {
  store("other", 5, files[1]);
  start();
  const auto pair = join();
  authorise(*pair);
  announce(*pair, 2);
  announce(*pair, 3, "other", {files[1]});
  pair->agent.sends(update_request("lst", "100"));
  EXPECT_EQ("1 " + update_request("lst", "100"), pair->server.command());
  pair->agent.sends(update_request("other", "1"));
  EXPECT_EQ(update_answer(4, 2, "world!"), pair->agent.reads(update_answer(4, 2, "world!").size()));
  const int answer_seq = pair->server.seq;
  pair->server.sends(with_body("SRS_UPDATE 9 R0:5 S5", "hello"));
  EXPECT_EQ("2 ACK_RANGE " + std::to_string(answer_seq) + " R0:5\r\n", pair->server.line());
  EXPECT_EQ(update_answer(5, 1, "hello"), pair->agent.reads(update_answer(5, 1, "hello").size()));
}

struct download_case {
  const char* what;
  std::string version;
  // From 2.9 the answers carry ranges and the proxy acknowledges each.
  bool ranged;
  // The ranges the server answers with, as begin:end of the 11 bytes of f0 and f1.
  std::vector<std::pair<int, int>> ranges;
};

void PrintTo(const download_case& c, std::ostream* out) {
  *out << c.what;
}

class shared_download_test : public proxy_fixture, public ::testing::WithParamInterface<download_case> {};

// Two agents want the same missing files: the first agent's server link fetches them once, and both get them.
TEST_P(shared_download_test, missing_files_are_fetched_once_and_sent_to_every_agent_that_waits) {
  const download_case& c = GetParam();
  const bool ranged = c.ranged;
  start();
  const auto first = join();
  const auto second = join();
  for (const auto& pair : {first.get(), second.get()}) {
    authorise(*pair, c.version);
    announce(*pair, 2);
  }
  first->agent.sends(update_request("lst", "110"));
  EXPECT_EQ("1 " + update_request("lst", "110"), first->server.command());
  second->agent.sends("GOTIT\r\n");
  second->agent.sends(update_request("lst", "110"));
  second->agent.sends("GOTIT\r\n");
  EXPECT_EQ("1 GOTIT\r\n", second->server.line());
  EXPECT_EQ("2 GOTIT\r\n", second->server.line()) << "no second request to a server";

  const std::string bytes = "helloworld!";
  int proxy_seq = 2;
  for (const auto& range : c.ranges) {
    const std::string part = bytes.substr(range.first, range.second - range.first);
    const std::string range_text = "R" + std::to_string(range.first) + ":" + std::to_string(range.second);
    const int answer_seq = first->server.seq;
    first->server.sends(with_body("SRS_UPDATE 9" + (ranged ? " " + range_text + " S11" : ""), part));
    if (ranged) {
      EXPECT_EQ(std::to_string(proxy_seq++) + " ACK_RANGE " + std::to_string(answer_seq) + " " + range_text + "\r\n",
                first->server.line());
    }
  }
  const std::string answer_first = ranged ? update_answer(3, 1, bytes) : "3 " + with_body("SRS_UPDATE 1", bytes);
  const std::string answer_second = ranged ? update_answer(3, 2, bytes) : "3 " + with_body("SRS_UPDATE 2", bytes);
  EXPECT_EQ(answer_first, first->agent.reads(answer_first.size()));
  EXPECT_EQ(answer_second, second->agent.reads(answer_second.size()));
  EXPECT_EQ("", first->server.within(quiet) + second->server.within(quiet));
}

INSTANTIATE_TEST_SUITE_P(cases, shared_download_test,
                         ::testing::Values(download_case{"one answer before 2.9", "2 8", false, {{0, 11}}},
                                           download_case{"one range", "3 0", true, {{0, 11}}},
                                           download_case{"several ranges", "2 9", true, {{0, 3}, {3, 5}, {5, 11}}}));

namespace {

// A download progress report "<seq> ALIVE <bytes in> <total> update\r\n": its number and bytes in, or nothing.
std::optional<std::pair<int, int>> alive_report(const std::string& line) {
  const std::string end = " update\r\n";
  if (line.size() < end.size() || line.compare(line.size() - end.size(), end.size(), end) != 0) return std::nullopt;
  std::istringstream words(line.substr(0, line.size() - end.size()));
  int seq = -1, in = -1;
  std::string name, total, rest;
  if (!(words >> seq >> name >> in >> total) || name != "ALIVE" || words >> rest) return std::nullopt;
  if (seq < 0 || in < 0 || total.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::make_pair(seq, in);
}

}  // namespace

// A download answer that takes its time is reported to the server as it arrives, and no more once it is in.
TEST_F(proxy_fixture, the_server_hears_how_far_a_slow_download_answer_has_come_until_it_is_in) {
  start();
  const milliseconds period(200);
  io::proto::text_protocol_layer_options options;
  options.download_alive_period = boost::posix_time::milliseconds(period.count());
  const auto pair = join_with(options);
  authorise(*pair);
  announce(*pair, 2);
  pair->agent.sends(update_request("lst", "110"));
  EXPECT_EQ("1 " + update_request("lst", "110"), pair->server.command());
  const int answer_seq = pair->server.seq++;
  pair->server.writes(std::to_string(answer_seq) + " SRS_UPDATE T11 9 R0:11 S11\r\nhello");
  // On a slow machine a report may go out before the first part was counted; one then reports the five bytes.
  int seq = 2;
  for (std::string report = pair->server.line();; report = pair->server.line()) {
    const auto alive = alive_report(report);
    ASSERT_TRUE(alive && alive->first == seq && alive->second <= 5) << report;
    ++seq;
    if (alive->second == 5) break;
  }
  pair->server.writes("world!\r\n");
  // A report may have gone out just before the rest came in.
  std::string line = pair->server.line();
  for (auto alive = alive_report(line); alive && alive->second == 5; alive = alive_report(line = pair->server.line()))
    ++seq;
  EXPECT_EQ(std::to_string(seq) + " ACK_RANGE " + std::to_string(answer_seq) + " R0:11\r\n", line);
  EXPECT_EQ(update_answer(3, 1, "helloworld!"), pair->agent.reads(update_answer(3, 1, "helloworld!").size()));
  EXPECT_EQ("", pair->server.within(period * 3));
}

TEST_F(proxy_fixture, a_file_with_a_wrong_md5_never_reaches_an_agent_and_is_fetched_again) {
  start();
  const auto first = join();
  const auto second = join();
  for (const auto& pair : {first.get(), second.get()}) {
    authorise(*pair);
    announce(*pair, 2);
  }
  first->agent.sends(update_request("lst", "100"));
  EXPECT_EQ("1 " + update_request("lst", "100"), first->server.command());
  second->agent.sends(update_request("lst", "100"));
  // The first server's bytes do not match: its link ends, and so does its agent's, which got nothing.
  first->server.sends(with_body("SRS_UPDATE 9 R0:5 S5", "HELLO"));
  EXPECT_TRUE(first->server.closed());
  EXPECT_TRUE(first->agent.closed());
  // The agent still waiting has its own link fetch them.
  EXPECT_EQ("1 " + update_request("lst", "100"), second->server.command());
  second->server.sends(with_body("SRS_UPDATE 9 R0:5 S5", "hello"));
  EXPECT_EQ(update_answer(3, 1, "hello"), second->agent.reads(update_answer(3, 1, "hello").size()));
  const std::string refusal = "downloaded file has wrong md5 " + md5_of("HELLO") + ", expected " + md5_of("hello");
  const std::vector<std::string> lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.find(refusal) != std::string::npos; }));
}

TEST_F(proxy_fixture, files_a_short_answer_left_unverified_are_missing_again_and_fetched_again) {
  start();
  const auto pair = join();
  authorise(*pair, "2 8");
  announce(*pair, 2);
  pair->agent.sends(update_request("lst", "111"));
  EXPECT_EQ("1 " + update_request("lst", "111"), pair->server.command());
  // Seven of the sixteen bytes: the first file is whole and verified, the others are not.
  pair->server.sends(with_body("SRS_UPDATE 9", "hellowo"));
  EXPECT_EQ("2 " + update_request("lst", "011"), pair->server.command());
  EXPECT_EQ("", pair->agent.within(quiet)) << "nothing for the agent before every file is verified";
  pair->server.sends(with_body("SRS_UPDATE 9", "world!third"));
  const std::string answer = "3 " + with_body("SRS_UPDATE 1", "helloworld!third");
  EXPECT_EQ(answer, pair->agent.reads(answer.size()));
}

bool logged(const log_capture_t& log, const std::string& text) {
  const std::vector<std::string> lines = log.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A download that stalls mid-answer gives its file back when the stall is called: another agent's link fetches it
// once one step of back-off has passed, and the stalled link, held by its silent answer, is given nothing more.
TEST_F(proxy_fixture, a_stalled_download_gives_its_files_to_another_link_and_counts_once) {
  start();
  const auto stalled = join_with(io::proto::text_protocol_layer_options(), milliseconds(300));
  const auto next = join();
  for (const auto& pair : {stalled.get(), next.get()}) {
    authorise(*pair);
    announce(*pair, 2);
  }
  stalled->agent.sends(update_request("lst", "100"));
  EXPECT_EQ("1 " + update_request("lst", "100"), stalled->server.command());
  stalled->server.writes(std::to_string(stalled->server.seq++) + " SRS_UPDATE T5 9 R0:5 S5\r\nhe");
  ASSERT_TRUE(test_support::eventually([&] { return logged(log, "stalled for 0.3 s, ended as failed"); }));

  fetches_the_first_file(*next);
  EXPECT_TRUE(logged(log, "failed; the next one waits 1 s"));
  EXPECT_FALSE(logged(log, "the next one waits 2 s")) << "one stalled download is one failure";
}

// An agent that asks for a missing list and, in the same write, starts a long upload that it sends slowly: its
// download never waits behind the upload. It goes back at once, with no back-off, and another agent's free link
// fetches the files; the first agent's request is answered from them once its upload has gone. The stall time is
// short, so a download left behind the upload would stall and count as failed.
TEST_F(proxy_fixture, a_download_never_waits_behind_its_requesters_streamed_upload) {
  start();
  const auto uploading = join_with(io::proto::text_protocol_layer_options(), milliseconds(200));
  const auto waiting = join();
  for (const auto& pair : {uploading.get(), waiting.get()}) {
    authorise(*pair);
    announce(*pair, 2);
  }
  const std::string body = stack_test::pattern(1 << 20, 7);
  const std::size_t first_part = 1000;
  const std::string request = std::to_string(uploading->agent.seq++) + " " + update_request("lst", "100");
  const std::string upload_head = std::to_string(uploading->agent.seq++) + " UPLOAD T1048576\r\n";
  uploading->agent.writes(request + upload_head + body.substr(0, first_part));
  ASSERT_EQ("1 UPLOAD T1048576\r\n", uploading->server.line());
  EXPECT_TRUE(uploading->server.reads(first_part) == body.substr(0, first_part));

  const int answer_seq = waiting->server.seq;
  fetches_the_first_file(*waiting);
  EXPECT_EQ("2 ACK_RANGE " + std::to_string(answer_seq) + " R0:5\r\n", waiting->server.line());
  EXPECT_EQ("", uploading->server.within(quiet)) << "no request of the proxy's behind the upload";

  uploading->agent.writes(body.substr(first_part) + "\r\n");
  EXPECT_TRUE(uploading->server.reads(body.size() - first_part + 2) == body.substr(first_part) + "\r\n");
  EXPECT_EQ(update_answer(3, 1, "hello"), uploading->agent.reads(update_answer(3, 1, "hello").size()));
  EXPECT_EQ("", uploading->server.within(quiet) + waiting->server.within(quiet)) << "one download, no other";
  EXPECT_FALSE(logged(log, "stalled"));
  EXPECT_FALSE(logged(log, "failed"));
}

// Who else asks for the file whose download the first agent's upload gives back.
enum class other_agent {
  // Nobody: the first agent's own link fetches it again once it is free.
  none,
  // An agent with a free link, which fetches it while the upload goes on.
  free,
  // An agent that uploads too: both links are held, and the first to be free fetches it.
  uploading
};

struct given_back_case {
  const char* label;
  other_agent other;
  // The ranges of f0's five bytes the server answers the first request with; the first range's acknowledgement waits
  // behind the upload.
  std::vector<std::pair<int, int>> ranges;
};

void PrintTo(const given_back_case& c, std::ostream* out) {
  *out << c.label;
}

// A server that serves one download per link at a time, in order, and sends each range of an answer only once the
// last one was acknowledged: it hears nothing else on that link until its answer has been acknowledged to its end.
class given_back_fixture : public proxy_fixture {
 protected:
  // Range r of f0 as one command of the server's; gives the command's number, which its acknowledgement names.
  static int sends_range(pair_t& pair, std::pair<int, int> r, const std::string& contents = files[0].contents) {
    const int answer = pair.server.seq;
    pair.server.sends(with_body("SRS_UPDATE 9 R" + std::to_string(r.first) + ":" + std::to_string(r.second) + " S" +
                                    std::to_string(contents.size()),
                                contents.substr(r.first, r.second - r.first)));
    return answer;
  }
  static std::string ack(int seq, int answer, std::pair<int, int> r) {
    return std::to_string(seq) + " ACK_RANGE " + std::to_string(answer) + " R" + std::to_string(r.first) + ":" +
           std::to_string(r.second) + "\r\n";
  }

  // The agent asks for f0 and starts an upload of body, its first part relayed; the server hears the upload as
  // its command seq.
  static void asks_then_uploads(pair_t& pair, const std::string& body, std::size_t part, int seq, bool same_write) {
    const std::string request = std::to_string(pair.agent.seq++) + " " + update_request("lst", "100");
    const std::string head = " UPLOAD T" + std::to_string(body.size()) + "\r\n";
    if (!same_write) {
      pair.agent.writes(request);
      ASSERT_EQ("1 " + update_request("lst", "100"), pair.server.command());
    }
    pair.agent.writes((same_write ? request : std::string()) + std::to_string(pair.agent.seq++) + head +
                      body.substr(0, part));
    ASSERT_EQ(std::to_string(seq) + head, pair.server.line());
    ASSERT_TRUE(pair.server.reads(part) == body.substr(0, part));
  }
  std::size_t lines_with(const std::string& text) const {
    const std::vector<std::string> lines = log.lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  static void ends_upload(pair_t& pair, const std::string& body, std::size_t part) {
    pair.agent.writes(body.substr(part) + "\r\n");
    ASSERT_TRUE(pair.server.reads(body.size() - part + 2) == body.substr(part) + "\r\n");
  }
};

class given_back_answer_test : public given_back_fixture, public ::testing::WithParamInterface<given_back_case> {};

// The first agent asks for f0 and starts a long upload; the first range of its answer comes in behind the upload, so
// the download is given back. Every later range the server sends is still acknowledged, in order, once the upload has
// gone: the server waits for that before it serves the link again. Every requester gets the file, from whichever
// link fetched it; nothing stalls or fails, and nothing counts for the back-off. The first link's stall time is short
// and its acknowledgement waits longer than that behind the upload: its clock stands still meanwhile.
TEST_P(given_back_answer_test, is_acknowledged_to_its_end_and_every_requester_is_served) {
  const given_back_case& c = GetParam();
  start();
  const milliseconds stall_time(1000);
  const auto first = join_with(io::proto::text_protocol_layer_options(), stall_time);
  const auto other = c.other == other_agent::none ? nullptr : join();
  for (pair_t* pair : {first.get(), other.get()}) {
    if (!pair) continue;
    authorise(*pair);
    announce(*pair, 2);
  }
  const std::string body = stack_test::pattern(64 << 10, 9);
  const std::size_t part = 1000;
  ASSERT_NO_FATAL_FAILURE(asks_then_uploads(*first, body, part, 2, false));
  // Its request waits for the first agent's download, and its link is held by its own upload.
  if (c.other == other_agent::uploading) {
    ASSERT_NO_FATAL_FAILURE(asks_then_uploads(*other, body, part, 1, true));
  }
  const int first_answer = sends_range(*first, c.ranges.front());
  ASSERT_TRUE(test_support::eventually([&] { return logged(log, "given back: the link cannot carry it"); }));
  if (c.other == other_agent::free) {
    const int answer = other->server.seq;
    fetches_the_first_file(*other);
    EXPECT_EQ("2 ACK_RANGE " + std::to_string(answer) + " R0:5\r\n", other->server.line());
  }
  EXPECT_EQ("", first->server.within(stall_time + quiet)) << "nothing of the proxy's behind the upload";

  ASSERT_NO_FATAL_FAILURE(ends_upload(*first, body, part));
  int seq = 3;
  EXPECT_EQ(ack(seq++, first_answer, c.ranges.front()), first->server.line());
  for (std::size_t i = 1; i < c.ranges.size(); ++i) {
    const int answer = sends_range(*first, c.ranges[i]);
    EXPECT_EQ(ack(seq++, answer, c.ranges[i]), first->server.line()) << "range " << i << " of the given-back answer";
  }
  if (c.other != other_agent::free) {
    // The answer has ended: the link is free, and fetches the file for its agent, or for both.
    EXPECT_EQ(std::to_string(seq++) + " " + update_request("lst", "100"), first->server.command());
    const int answer = sends_range(*first, {0, 5});
    EXPECT_EQ(ack(seq++, answer, {0, 5}), first->server.line());
  }
  EXPECT_EQ(update_answer(3, 1, "hello"), first->agent.reads(update_answer(3, 1, "hello").size()));
  if (c.other == other_agent::uploading) {
    EXPECT_EQ(update_answer(3, 1, "hello"), other->agent.reads(update_answer(3, 1, "hello").size()));
    ASSERT_NO_FATAL_FAILURE(ends_upload(*other, body, part));
  }
  EXPECT_EQ("", first->server.within(quiet) + (other ? other->server.within(quiet) : std::string()))
      << "one download more at most";
  EXPECT_FALSE(logged(log, "stalled"));
  EXPECT_FALSE(logged(log, "failed"));
  EXPECT_FALSE(logged(log, "the next one waits"));
}

INSTANTIATE_TEST_SUITE_P(
    cases, given_back_answer_test,
    ::testing::Values(given_back_case{"alone_in_two_ranges", other_agent::none, {{0, 3}, {3, 5}}},
                      given_back_case{"alone_in_three_ranges", other_agent::none, {{0, 2}, {2, 4}, {4, 5}}},
                      given_back_case{"another_agents_free_link_fetches", other_agent::free, {{0, 3}, {3, 5}}},
                      given_back_case{"another_agent_uploads_too", other_agent::uploading, {{0, 1}, {1, 3}, {3, 5}}}),
    [](const ::testing::TestParamInfo<given_back_case>& info) { return std::string(info.param.label); });

// The rest of a given-back answer that the server never sends holds the link no longer than a download's stall time,
// and fails nothing: owed between ranges, the answer is taken as over and the link fetches again; cut off inside a
// range, which only the server can end, the link is dropped.
TEST_F(given_back_fixture, a_given_back_answer_whose_rest_stays_silent_ends_at_the_stall_time_failing_nothing) {
  start();
  const milliseconds stall_time(1000);
  // The dropped link's file is still missing, with no back-off, for the next case to fetch.
  for (const bool inside_a_range : {true, false}) {
    SCOPED_TRACE(inside_a_range ? "inside a range" : "between ranges");
    const auto pair = join_with(io::proto::text_protocol_layer_options(), stall_time);
    authorise(*pair);
    announce(*pair, 2);
    const std::string body = stack_test::pattern(4096, 3);
    const std::size_t part = 100;
    ASSERT_NO_FATAL_FAILURE(asks_then_uploads(*pair, body, part, 2, false));
    const std::size_t given_back = lines_with("given back: the link cannot carry it");
    const int answer = sends_range(*pair, {0, 3});
    ASSERT_TRUE(
        test_support::eventually([&] { return lines_with("given back: the link cannot carry it") > given_back; }));
    ASSERT_NO_FATAL_FAILURE(ends_upload(*pair, body, part));
    EXPECT_EQ(ack(3, answer, {0, 3}), pair->server.line());
    if (inside_a_range) {
      pair->server.writes(std::to_string(pair->server.seq++) + " SRS_UPDATE T2 9 R3:5 S5\r\nl");
      EXPECT_TRUE(pair->server.closed());
      EXPECT_TRUE(logged(log, "given back, silent for 1 s, server link dropped"));
      continue;
    }
    EXPECT_EQ("4 " + update_request("lst", "100"), pair->server.command()) << "the link fetches again";
    EXPECT_TRUE(logged(log, "not sent for 1 s, answer dropped"));
    const int again = sends_range(*pair, {0, 5});
    EXPECT_EQ(ack(5, again, {0, 5}), pair->server.line());
    EXPECT_EQ(update_answer(3, 1, "hello"), pair->agent.reads(update_answer(3, 1, "hello").size()));
  }
  EXPECT_FALSE(logged(log, "stalled"));
  EXPECT_FALSE(logged(log, "ended as failed"));
  EXPECT_FALSE(logged(log, "the next one waits"));
}

// The second list the agents ask for, of one file.
const std::vector<file_t> second_list = {{"g0", "again"}};

// Where the second list's download is when the first agent's upload holds its link.
enum class second_download {
  // It waits on the link behind the first one before the upload begins: the hold gives it back.
  queued_before_the_hold,
  // The cache hands it to the link once the hold has begun: it goes back as it arrives.
  reaching_the_held_link,
  // Only the uploader asks for it, queued before the hold: both its requests are answered once its link is free.
  uploader_alone
};

struct queued_case {
  const char* label;
  second_download where;
};

void PrintTo(const queued_case& c, std::ostream* out) {
  *out << c.label;
}

// A requester of the cache's that takes the download it is handed and nothing else.
class handed_download_t : public cache::cache_events_t {
 public:
  void on_files_ready(std::uint32_t, const std::vector<mapping_t>&) override {}
  void on_download_needed(const boost::shared_ptr<srv_side::download_context_t>& context) override {
    std::lock_guard<std::mutex> guard(mutex_);
    handed_ = context;
  }
  boost::shared_ptr<srv_side::download_context_t> take() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::move(handed_);
  }

 private:
  std::mutex mutex_;
  boost::shared_ptr<srv_side::download_context_t> handed_;
};

class queued_behind_given_back_test : public given_back_fixture, public ::testing::WithParamInterface<queued_case> {
 protected:
  // The link's next download request, for either list, answered whole and acknowledged: the list it was for.
  std::string serves_next_request(pair_t& pair, int& seq) {
    const std::string request = pair.server.command();
    const bool first_list = request == std::to_string(seq) + " " + update_request("lst", "100");
    EXPECT_TRUE(first_list || request == std::to_string(seq) + " " + update_request("two", "1")) << request;
    ++seq;
    const std::string& contents = first_list ? files[0].contents : second_list[0].contents;
    const int answer = sends_range(pair, {0, 5}, contents);
    EXPECT_EQ(ack(seq++, answer, {0, 5}), pair.server.line());
    return first_list ? "lst" : "two";
  }

  // The cache hands the second list's download to the link of connection, as it would to a requester of that pair
  // whose link it found free; the link then holds the only reference.
  void hands_the_second_list_to(proxy_connection_t& connection) {
    const auto requester = boost::make_shared<handed_download_t>();
    cache->request_update(cache::repo_key_t{"two", 5, "win-nt-32"}, cache::cache_t::mask_t{'1'}, requester, 9);
    boost::shared_ptr<srv_side::download_context_t> handed;
    ASSERT_TRUE(test_support::eventually([&] { return (handed = requester->take()) != nullptr; }));
    handed->list_number = 2;
    proxy_connection_test_access::server_side(connection)->post_download_update_request(handed);
  }

  static bool waits_on_the_link(proxy_connection_t& connection, std::size_t downloads) {
    const auto server_side = proxy_connection_test_access::server_side(connection);
    return test_support::eventually([&] { return srv_side_test_access::waiting_downloads(*server_side) == downloads; });
  }
};

// The first agent's upload holds its link, and its first download is given back at its range's acknowledgement. The
// second list's download never waits behind the answer the link still owes, whichever way it met the hold: another
// agent that asks for the second list is served by its own link while the upload is still held open, within seconds
// (the body stall, which would end the upload and free the link, is far off). The uploader's requests are answered
// once its link is free.
TEST_P(queued_behind_given_back_test, goes_back_with_it_and_every_requester_is_served) {
  const queued_case& c = GetParam();
  const bool first_asks_two = c.where != second_download::reaching_the_held_link;
  const bool other_asks = c.where != second_download::uploader_alone;
  start();
  const auto first = join_with(io::proto::text_protocol_layer_options());
  const auto other = other_asks ? join() : nullptr;
  for (pair_t* pair : {first.get(), other.get()}) {
    if (!pair) continue;
    authorise(*pair);
    announce(*pair, 2);
    announce(*pair, 3, "two", second_list);
  }
  first->agent.sends(update_request("lst", "100"));
  ASSERT_EQ("1 " + update_request("lst", "100"), first->server.command());
  if (first_asks_two) {
    first->agent.sends(update_request("two", "1"));
    ASSERT_TRUE(waits_on_the_link(*own, 1)) << "the second download never reached the link";
  }
  const std::string body = stack_test::pattern(64 << 10, 9);
  const std::size_t part = 1000;
  const std::string head = std::to_string(first->agent.seq++) + " UPLOAD T" + std::to_string(body.size()) + "\r\n";
  first->agent.writes(head + body.substr(0, part));
  ASSERT_EQ("2" + head.substr(head.find(' ')), first->server.line());
  ASSERT_TRUE(first->server.reads(part) == body.substr(0, part));
  EXPECT_TRUE(waits_on_the_link(*own, 0)) << "a download still waits on the held link";
  if (c.where == second_download::reaching_the_held_link) {
    ASSERT_NO_FATAL_FAILURE(hands_the_second_list_to(*own));
  }
  const int first_answer = sends_range(*first, {0, 3});
  ASSERT_TRUE(test_support::eventually([&] { return logged(log, "Download of list lst given back"); }));

  if (other_asks) {
    // The upload is still held open here: the other agent's own link fetches the second list.
    other->agent.sends(update_request("two", "1"));
    ASSERT_TRUE(test_support::eventually([&] { return logged(log, "Download of list two given back"); }));
    ASSERT_EQ("1 " + update_request("two", "1"), other->server.command()) << "the second list waits on no upload";
    const int answer = sends_range(*other, {0, 5}, second_list[0].contents);
    EXPECT_EQ(ack(2, answer, {0, 5}), other->server.line());
    EXPECT_EQ(update_answer(4, 1, "again"), other->agent.reads(update_answer(4, 1, "again").size()));
  }
  EXPECT_EQ("", first->server.within(quiet)) << "nothing of the proxy's behind the upload";

  ASSERT_NO_FATAL_FAILURE(ends_upload(*first, body, part));
  int seq = 3;
  EXPECT_EQ(ack(seq++, first_answer, {0, 3}), first->server.line());
  const int rest = sends_range(*first, {3, 5});
  EXPECT_EQ(ack(seq++, rest, {3, 5}), first->server.line());
  // The link is free: it fetches what its agent still waits for, one download at a time.
  std::vector<std::string> fetched{serves_next_request(*first, seq)};
  if (!other_asks) fetched.push_back(serves_next_request(*first, seq));
  std::sort(fetched.begin(), fetched.end());
  const std::vector<std::string> still_missing =
      other_asks ? std::vector<std::string>{"lst"} : std::vector<std::string>{"lst", "two"};
  EXPECT_EQ(still_missing, fetched);
  if (first_asks_two) {
    // Answered in the order their files came.
    const std::string answers = first->agent.reads(2 * update_answer(4, 1, "hello").size());
    EXPECT_TRUE(answers == update_answer(4, 1, "hello") + update_answer(5, 2, "again") ||
                answers == update_answer(4, 2, "again") + update_answer(5, 1, "hello"))
        << answers;
  } else {
    EXPECT_EQ(update_answer(4, 1, "hello"), first->agent.reads(update_answer(4, 1, "hello").size()));
  }
  EXPECT_EQ("", first->server.within(quiet) + (other ? other->server.within(quiet) : std::string()))
      << "no download more";
  EXPECT_FALSE(logged(log, "stalled"));
  EXPECT_FALSE(logged(log, "failed"));
  EXPECT_FALSE(logged(log, "the next one waits"));
}

INSTANTIATE_TEST_SUITE_P(
    cases, queued_behind_given_back_test,
    ::testing::Values(queued_case{"queued_before_the_hold", second_download::queued_before_the_hold},
                      queued_case{"reaching_the_held_link", second_download::reaching_the_held_link},
                      queued_case{"the_uploader_alone", second_download::uploader_alone}),
    [](const ::testing::TestParamInfo<queued_case>& info) { return std::string(info.param.label); });

// An agent that resets in the middle of its download leaves no back-off: the next agent's link fetches the file at
// once, however often that happens.
TEST_F(proxy_fixture, a_download_abandoned_by_its_agent_goes_to_the_next_without_a_back_off) {
  start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto leaving = join();
    authorise(*leaving);
    announce(*leaving, 2);
    leaving->agent.sends(update_request("lst", "100"));
    EXPECT_EQ("1 " + update_request("lst", "100"), leaving->server.command());
    leaving->server.writes(std::to_string(leaving->server.seq++) + " SRS_UPDATE T5 9 R0:5 S5\r\nhe");
    leaving->agent.socket.set_option(boost::asio::socket_base::linger(true, 0));
    leaving->agent.socket.close();
    EXPECT_TRUE(leaving->server.closed());
  }
  const auto next = join();
  authorise(*next);
  announce(*next, 2);
  fetches_the_first_file(*next);
  EXPECT_FALSE(logged(log, "failed; the next one waits")) << "an abandoned download is no failure";
}

// How a download cut short mid-answer ended. The server's side and the disk count for the back-off; an agent that
// walks away from its own download does not, nor does the server's close or reset that follows it.
enum class cut_by {
  wrong_md5,
  stall,
  server_link_lost,
  agent_half_close,
  agent_reset,
  agent_install_then_server_close
};

struct cut_case {
  const char* label;
  cut_by by;
  bool counts;
};

void PrintTo(const cut_case& c, std::ostream* out) {
  *out << c.label;
}

class download_cut_test : public proxy_fixture, public ::testing::WithParamInterface<cut_case> {
 protected:
  // One agent's download of the first file, cut as the case says once two of its five bytes are in.
  void cut_once() {
    const cut_by by = GetParam().by;
    const auto pair = join_with(io::proto::text_protocol_layer_options(),
                                by == cut_by::stall ? milliseconds(300) : std::chrono::milliseconds(120000));
    authorise(*pair);
    announce(*pair, 2);
    pair->agent.sends(update_request("lst", "100"));
    ASSERT_EQ("1 " + update_request("lst", "100"), pair->server.command());
    if (by == cut_by::wrong_md5) {
      pair->server.sends(with_body("SRS_UPDATE 9 R0:5 S5", "HELLO"));
      EXPECT_TRUE(pair->server.closed());
      return;
    }
    pair->server.writes(std::to_string(pair->server.seq++) + " SRS_UPDATE T5 9 R0:5 S5\r\nhe");
    switch (by) {
      case cut_by::stall: {
        const std::size_t before = stalls();
        ASSERT_TRUE(test_support::eventually([&] { return stalls() > before; }));
        return;
      }
      case cut_by::server_link_lost:
        pair->server.socket.close();
        EXPECT_TRUE(pair->agent.closed());
        return;
      case cut_by::agent_half_close:
        // The server sees the agent's end passed on, and closes in turn.
        pair->agent.socket.shutdown(tcp::socket::shutdown_send);
        EXPECT_TRUE(pair->server.closed());
        pair->server.socket.close();
        EXPECT_TRUE(pair->agent.closed());
        return;
      case cut_by::agent_reset:
        pair->agent.socket.set_option(boost::asio::socket_base::linger(true, 0));
        pair->agent.socket.close();
        EXPECT_TRUE(pair->server.closed());
        return;
      case cut_by::agent_install_then_server_close: {
        pair->agent.writes(std::to_string(pair->agent.seq++) + " INSTALL\r\n");
        // The agent's link turns raw as the install is read; only then does the server go.
        const auto agent_link = proxy_connection_test_access::agent_link(*own);
        ASSERT_TRUE(test_support::eventually(
            [&] { return test_support::run_on(agent_link->strand(), [&] { return agent_link->raw(); }); }));
        pair->server.socket.close();
        EXPECT_TRUE(pair->agent.closed());
        return;
      }
      case cut_by::wrong_md5:
        return;
    }
  }

  std::size_t stalls() const {
    std::size_t count = 0;
    for (const std::string& line : log.lines()) count += line.find("stalled for 0.3 s") != std::string::npos;
    return count;
  }
};

// Two cuts in a row, then an honest agent gets the file: a counted cut shows in the back-off log, and an uncounted
// one leaves no back-off however often it happens, so the race between an agent's leaving and the server's close
// that follows it never decides.
TEST_P(download_cut_test, counts_for_the_back_off_only_when_the_server_or_the_disk_failed) {
  start();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    cut_once();
  }
  const auto next = join();
  authorise(*next);
  announce(*next, 2);
  fetches_the_first_file(*next);
  if (GetParam().counts) {
    EXPECT_TRUE(logged(log, "failed; the next one waits 1 s"));
    EXPECT_TRUE(logged(log, "failed; the next one waits 2 s"));
  } else {
    EXPECT_FALSE(logged(log, "failed; the next one waits"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    cuts, download_cut_test,
    ::testing::Values(cut_case{"wrong_md5", cut_by::wrong_md5, true}, cut_case{"stall", cut_by::stall, true},
                      cut_case{"server_link_lost", cut_by::server_link_lost, true},
                      cut_case{"agent_half_close", cut_by::agent_half_close, false},
                      cut_case{"agent_reset", cut_by::agent_reset, false},
                      cut_case{"agent_install_then_server_close", cut_by::agent_install_then_server_close, false}),
    [](const ::testing::TestParamInfo<cut_case>& info) { return std::string(info.param.label); });

}  // namespace
