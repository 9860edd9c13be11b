// Update requests through the real proxy that its server link cannot carry yet, or no longer: they wait for the
// server's authorisation, go when either link turns raw, and a download whose server goes silent gives its files
// back.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proxy/proxy_fixture.h"
#include "support/eventually.h"
#include "support/fd_reads.h"
#include "support/run_on.h"

namespace {

using namespace proxy_test;

const std::vector<file_t>& files = update_files;

bool logged(const log_capture_t& log, const std::string& text) {
  const std::vector<std::string> lines = log.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// An agent whose server has not authorised it yet holds nothing the others wait for, and is served nothing, not even
// what the repository holds: its link stands at its request's header. Once its server authorises it, the request is
// read and answered.
TEST_F(proxy_fixture, a_request_before_the_servers_authorisation_waits_and_holds_nothing) {
  start();
  const auto waiting = join();
  const auto authorised = join();
  authorise(*authorised);
  announce(*authorised, 2);
  ask_authorisation(*waiting);
  // Before the other asks: had it been taken up, this agent's server link would hold the download.
  waiting->agent.sends(update_request("lst", "110"));
  EXPECT_EQ("", waiting->server.within(quiet));

  authorised->agent.sends(update_request("lst", "110"));
  EXPECT_EQ("1 " + update_request("lst", "110"), authorised->server.command());
  authorised->server.sends(with_body("SRS_UPDATE 9 R0:11 S11", "helloworld!"));
  EXPECT_EQ("2 ACK_RANGE " + std::to_string(authorised->server.seq - 1) + " R0:11\r\n", authorised->server.line());
  EXPECT_EQ(update_answer(3, 1, "helloworld!"), authorised->agent.reads(update_answer(3, 1, "helloworld!").size()));

  // Every file it wants is ready now: still nothing before the authorisation.
  EXPECT_EQ("", waiting->agent.within(quiet));
  EXPECT_EQ("", waiting->server.within(quiet));

  grant_authorisation(*waiting);
  EXPECT_EQ(update_answer(2, 1, "helloworld!"), waiting->agent.reads(update_answer(2, 1, "helloworld!").size()));
  EXPECT_EQ("", waiting->agent.within(quiet));
  EXPECT_EQ("", waiting->server.within(quiet)) << "no download for files the repository holds";
}

// A request sent before an authorisation that turns compression on went out plain: held at its header, it is read
// plain once authorised, whatever of it still waited in the socket, and what the agent sends after it is
// decompressed; the answer goes out compressed.
TEST_F(proxy_fixture, a_request_held_before_a_compressed_authorisation_is_read_plain) {
  for (const file_t& file : files) store("lst", 5, file);
  start();
  const auto announcer = join();
  authorise(*announcer);
  announce(*announcer, 2);
  const auto pair = join();
  ask_authorisation(*pair, "3 0", "COMP");
  // Its body comes after the proxy stopped at the header: it is read from the socket after the switch.
  const std::string request = "1 " + update_request("lst", "111");
  const std::size_t header_end = request.find("\r\n") + 2;
  pair->agent.writes(request.substr(0, header_end));
  EXPECT_EQ("", pair->server.within(quiet));
  pair->agent.writes(request.substr(header_end));
  grant_authorisation(*pair, "3 0", "COMP");

  stack_test::zlib_peer_codec_t agent_codec, server_codec;
  const std::string answer = update_answer(2, 1, "helloworld!third");
  EXPECT_EQ(answer, inflated(pair->agent, agent_codec, answer.size()));
  pair->agent.writes(agent_codec.deflate_sync("2 NOTE after\r\n"));
  const std::string relayed = "1 NOTE after\r\n";
  EXPECT_EQ(relayed, inflated(pair->server, server_codec, relayed.size()));
}

// When an agent leaves: in the write that carries its request, once the proxy has stopped at the request's header,
// or before the proxy reads the header (its link held back meanwhile, as by a full server link).
enum class leaving { at_once, later, before_the_header };

// How an agent leaves while its request is held for the authorisation, and how its server link ends.
struct leaving_case {
  const char* what;
  // What the agent sends after its "PROTOCOL".
  std::string sent;
  leaving when;
  bool reset;
  // What the server reads before its link ends, and how it ends.
  std::string relayed;
  test_support::peer_end end;
};

// A link held at a request's header still sees its agent leave, and the request ends with it: a reset passes on at
// once, as a reset; an orderly end drops the request (its body goes as it comes), what came behind it is relayed,
// and then the end, unless it came before the body's last byte, which cuts the command: the server link is reset.
// Nothing waits for the server's authorisation, which never comes, and nothing is answered, though the repository
// holds every file. An end seen before the header is read holds nothing either.
TEST_F(proxy_fixture, a_link_held_at_a_request_still_sees_its_agent_leave) {
  for (const file_t& file : files) store("lst", 5, file);
  start();
  const auto announcer = join();
  authorise(*announcer);
  announce(*announcer, 2);
  const std::string cut = "1 ARQ_UPDATE T5000 lst\r\n" + std::string(126, 'm');
  const std::string whole = "1 " + update_request("lst", "111") + "2 NOTE after\r\n";
  const std::string note = "1 NOTE after\r\n";
  const leaving_case cases[] = {
      {"reset", "1 " + update_request("lst", "111"), leaving::at_once, true, "", test_support::peer_end::reset},
      {"orderly end inside the body", cut, leaving::at_once, false, "", test_support::peer_end::reset},
      {"orderly end inside the body, later", cut, leaving::later, false, "", test_support::peer_end::reset},
      {"orderly end behind the body", whole, leaving::at_once, false, note, test_support::peer_end::eof},
      {"orderly end behind the body, later", whole, leaving::later, false, note, test_support::peer_end::eof},
      {"orderly end seen before the header", whole, leaving::before_the_header, false, note,
       test_support::peer_end::eof},
  };
  for (const leaving_case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pair = join_with(io::proto::text_protocol_layer_options());
    ask_authorisation(*pair);
    const auto hold_agent_link = [this](bool hold) {
      test_support::run_on(own->strand(), [this, hold] {
        if (hold)
          proxy_connection_test_access::agent_link(*own)->pause_reading();
        else
          proxy_connection_test_access::agent_link(*own)->resume_reading();
      });
    };
    if (c.when == leaving::before_the_header) hold_agent_link(true);
    pair->agent.writes(c.sent);
    if (c.when == leaving::later) {
      EXPECT_EQ("", pair->server.within(quiet)) << "relayed from behind a held request";
    }
    if (c.reset) {
      pair->agent.socket.set_option(boost::asio::socket_base::linger(true, 0));
      pair->agent.socket.close();
    } else {
      pair->agent.socket.shutdown(tcp::socket::shutdown_send);
    }
    if (c.when == leaving::before_the_header) {
      const std::string seen = proxy_connection_test_access::name(*own) + ": The agent ended its side while its link";
      ASSERT_TRUE(test_support::eventually([&] { return logged(log, seen); }));
      hold_agent_link(false);
    }
    EXPECT_EQ(c.relayed, pair->server.reads(c.relayed.size()));
    const test_support::peer_end end = test_support::end_within(pair->server.socket.native_handle(), patient);
    EXPECT_EQ(c.end, end) << test_support::text_of(end);
    if (c.reset) continue;
    // The server's side is still the server's to end; nothing of the cache's came before it.
    if (c.end == test_support::peer_end::eof) {
      EXPECT_EQ("", pair->agent.within(quiet)) << "an update answer to an agent that left";
      pair->server.socket.shutdown(tcp::socket::shutdown_send);
    }
    EXPECT_NE(test_support::peer_end::open, test_support::end_within(pair->agent.socket.native_handle(), patient));
  }
}

// Lines of the log that hold text.
std::vector<std::string> lines_with(const log_capture_t& log, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines())
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

// What an agent sends around a request held for its authorisation.
struct bound_case {
  const char* what;
  // Before the server answers: its "PROTOCOL" and request in one write, or the request first.
  std::string opening;
  // What the server reads of it.
  std::string relayed;
  // The server grants the authorisation at once; else it asks a "CHALLENGE", whose answer waits behind the request.
  bool granted;
};

// A hold has an end: a request still held the body stall time after its header came ends the pair with one line
// that names the agent link and the request; the server link is reset, since the negotiation cannot go on behind
// it. An agent authorised within that time is not touched, however long its link lasts.
TEST_F(proxy_fixture, a_request_held_for_the_body_stall_time_ends_its_pair) {
  for (const file_t& file : files) store("lst", 5, file);
  io::proto::text_protocol_layer_options options;
  options.body_stall_time = boost::posix_time::seconds(2);
  start(options);
  const auto announcer = join();
  authorise(*announcer);
  announce(*announcer, 2);
  const std::string protocol = "PROTOCOL 3 0 NONE\r\n";
  const std::string request = update_request("lst", "111");
  const bound_case cases[] = {
      {"request in the write of the PROTOCOL", "0 " + protocol + "1 " + request, "0 " + protocol, false},
      {"request before the PROTOCOL", "0 " + request + "1 " + protocol, "", false},
      {"authorised within the bound", "0 " + protocol + "1 " + request, "0 " + protocol, true},
  };
  const std::string violation = ": Violation: command ARQ_UPDATE held for 2 s waiting for the server's authorisation";
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pair = join();
    const std::string link = ":" + std::to_string(pair->agent.socket.local_endpoint().port());
    const std::size_t errors_before = lines_with(log, " ERR ").size();
    const auto asked = std::chrono::steady_clock::now();
    pair->agent.writes(c.opening);
    pair->agent.seq = 2;
    EXPECT_EQ(c.relayed, pair->server.reads(c.relayed.size()));
    if (c.granted) {
      pair->server.sends(protocol);
      pair->server.sends("AUTHORIZE OK\r\n");
      const std::string relayed = "0 " + protocol + "1 AUTHORIZE OK\r\n";
      ASSERT_EQ(relayed, pair->agent.reads(relayed.size()));
      EXPECT_EQ(update_answer(2, 1, "helloworld!third"),
                pair->agent.reads(update_answer(2, 1, "helloworld!third").size()));
      EXPECT_EQ("", pair->agent.within(milliseconds(2500))) << "past the bound";
      pair->agent.sends("NOTE after\r\n");
      EXPECT_EQ("1 NOTE after\r\n", pair->server.line());
      EXPECT_EQ(errors_before, lines_with(log, " ERR ").size());
      continue;
    }
    if (!c.relayed.empty()) {
      pair->server.sends(protocol);
      pair->server.sends("CHALLENGE 5f3a\r\n");
      const std::string relayed = "0 " + protocol + "1 CHALLENGE 5f3a\r\n";
      ASSERT_EQ(relayed, pair->agent.reads(relayed.size()));
      pair->agent.writes("2 SIGNATURE 77\r\n");
    }
    const test_support::peer_end end = test_support::end_within(pair->server.socket.native_handle(), patient);
    EXPECT_EQ(test_support::peer_end::reset, end)
        << test_support::text_of(end) << ", the answer waits behind the request";
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << "before the bound";
    EXPECT_TRUE(pair->agent.closed());
    const std::vector<std::string> errors = lines_with(log, " ERR ");
    ASSERT_EQ(errors_before + 1, errors.size()) << (errors.empty() ? "" : errors.back());
    EXPECT_TRUE(log_capture_t::ends_with(errors.back(), link + violation)) << errors.back();
  }
}

// Requests waiting for more lists than the bound: the oldest goes, with a warning, and the rest are answered.
// One list more than the bound while every earlier one still waits is a violation that ends the agent link, before
// the server's authorisation (the requests wait in the connection) and after it (they wait on downloads); a
// repeated request for a waiting list takes its place and is answered under its latest number.
TEST_F(proxy_fixture, an_agent_asking_for_one_list_too_many_breaks_the_protocol) {
  const int bound = static_cast<int>(proxy_connection_t::max_update_requesters);
  for (int i = 0; i < bound; ++i) store("l" + std::to_string(i), 5, files[0]);
  start();
  const auto announcer = join();
  authorise(*announcer);
  for (int i = 0; i <= bound; ++i) announce(*announcer, 2 + i, "l" + std::to_string(i), {files[0]});

  // Asked before authorisation: each is read once the server authorises and answered, the first list under its
  // latest number (the earlier one may be answered too, when the cache answered it before the repeat came).
  const auto waiting = join();
  ask_authorisation(*waiting);
  waiting->agent.sends(update_request("l0", "1"));
  for (int i = 0; i < bound; ++i) waiting->agent.sends(update_request("l" + std::to_string(i), "1"));
  grant_authorisation(*waiting);
  std::vector<int> answered;
  while (answered.empty() || answered.back() != bound + 1) {
    const std::string header = waiting->agent.line();
    const std::string expected = std::to_string(answered.size() + 2) + " SRS_UPDATE T5 ";
    ASSERT_EQ(expected, header.substr(0, expected.size())) << header;
    answered.push_back(std::stoi(header.substr(expected.size())));
    EXPECT_EQ("hello\r\n", waiting->agent.reads(7));
  }
  answered.erase(std::remove(answered.begin(), answered.end(), 1), answered.end());
  std::vector<int> expected(bound);
  for (int i = 0; i < bound; ++i) expected[i] = i + 2;
  EXPECT_EQ(expected, answered) << "every list, in order";

  const auto violation = [&](pair_t& pair, const std::string& list) {
    return ":" + std::to_string(pair.agent.socket.local_endpoint().port()) + ": Violation: ARQ_UPDATE for list " +
           list + " while " + std::to_string(bound) + " lists wait for an answer";
  };

  // After authorisation: lists whose files are missing wait on their downloads.
  const auto downloading = join();
  authorise(*downloading);
  for (int i = 0; i < bound; ++i) {
    const std::string list = "m" + std::to_string(i);
    announce(*downloading, 2 + i, list, {{"g", "other"}});
    downloading->agent.sends(update_request(list, "1"));
  }
  downloading->agent.sends(update_request("m0", "1"));
  announce(*downloading, 2 + bound, "m" + std::to_string(bound), {{"g", "other"}});
  EXPECT_EQ("", downloading->agent.within(quiet)) << "a repeated list is no new one";
  downloading->agent.sends(update_request("m" + std::to_string(bound), "1"));
  EXPECT_TRUE(downloading->agent.closed());
  EXPECT_NE(-1, log.find_ending(violation(*downloading, "m" + std::to_string(bound))));
}

enum class raw_switch { server_command_before_authorisation, raw_authorisation };

void PrintTo(raw_switch how, std::ostream* out) {
  *out << (how == raw_switch::raw_authorisation ? "raw_authorisation" : "server_command_before_authorisation");
}

class raw_switch_test : public proxy_fixture, public ::testing::WithParamInterface<raw_switch> {};

// A request held for the authorisation when a link turns raw instead: its body is dropped as it comes, what the agent
// sent behind it follows raw, and nothing of the cache's ever follows into the agent's raw stream, though the
// repository holds every file.
TEST_P(raw_switch_test, a_waiting_request_is_dropped_when_a_link_turns_raw) {
  for (const file_t& file : files) store("lst", 5, file);
  start();
  const auto announcer = join();
  authorise(*announcer);
  announce(*announcer, 2);

  const auto pair = join();
  // Both offer encryption: the proxy cannot read what follows the authorisation.
  if (GetParam() == raw_switch::raw_authorisation) ask_authorisation(*pair, "3 0", "COMP,CRYPT");
  pair->agent.sends(update_request("lst", "111"));
  pair->agent.writes("GOTIT\r\n");
  EXPECT_EQ("", pair->server.within(quiet)) << "relayed from behind a held request";
  std::string to_agent;
  switch (GetParam()) {
    case raw_switch::server_command_before_authorisation:
      pair->server.sends("NOTICE x\r\n");
      to_agent = "0 NOTICE x\r\n";
      break;
    case raw_switch::raw_authorisation:
      pair->server.sends("PROTOCOL 3 0 COMP,CRYPT\r\n");
      pair->server.sends("AUTHORIZE OK\r\n");
      to_agent = "0 PROTOCOL 3 0 COMP,CRYPT\r\n1 AUTHORIZE OK\r\n";
      break;
  }
  EXPECT_EQ("GOTIT\r\n", pair->server.reads(7)) << "the agent's bytes behind the dropped request, raw";
  // Raw from here on: the server's bytes reach the agent as they are, and nothing else does.
  pair->server.writes("AUTHORIZE OK\r\nraw bytes\r\n");
  to_agent += "AUTHORIZE OK\r\nraw bytes\r\n";
  EXPECT_EQ(to_agent, pair->agent.reads(to_agent.size()));
  EXPECT_EQ("", pair->agent.within(quiet));
}

INSTANTIATE_TEST_SUITE_P(switches, raw_switch_test,
                         ::testing::Values(raw_switch::server_command_before_authorisation,
                                           raw_switch::raw_authorisation));

// An agent that turns its link raw while its request waits on another agent's download gets nothing of it; the
// other agent does.
TEST_F(proxy_fixture, an_answer_ready_after_the_agents_install_never_reaches_its_raw_link) {
  start();
  const auto fetching = join();
  const auto installing = join();
  for (const auto& pair : {fetching.get(), installing.get()}) {
    authorise(*pair);
    announce(*pair, 2);
  }
  fetching->agent.sends(update_request("lst", "100"));
  EXPECT_EQ("1 " + update_request("lst", "100"), fetching->server.command());
  installing->agent.sends(update_request("lst", "100"));
  installing->agent.sends("INSTALL\r\n");
  EXPECT_EQ("1 INSTALL\r\n", installing->server.line()) << "the waiting request started no download of its own";

  fetching->server.sends(with_body("SRS_UPDATE 9 R0:5 S5", "hello"));
  EXPECT_EQ(update_answer(3, 1, "hello"), fetching->agent.reads(update_answer(3, 1, "hello").size()));
  installing->server.writes("raw\r\n");
  EXPECT_EQ("raw\r\n", installing->agent.reads(5));
  EXPECT_EQ("", installing->agent.within(quiet));
}

// A server that never answers a download: after the stall time the download ends as failed, its files are missing
// again, and the request still waiting starts a new download (after the cache's back-off, when there is one).
TEST_F(proxy_fixture, a_download_the_server_never_answers_ends_after_the_stall_time_and_is_fetched_again) {
  start();
  const auto pair = join_with(io::proto::text_protocol_layer_options(), std::chrono::milliseconds(300));
  authorise(*pair);
  announce(*pair, 2);
  pair->agent.sends(update_request("lst", "110"));
  EXPECT_EQ("1 " + update_request("lst", "110"), pair->server.command());
  EXPECT_EQ("2 " + update_request("lst", "110"), pair->server.command());
  EXPECT_TRUE(logged(log, ": Download of list lst stalled for 0.3 s, ended as failed"));
  // This time the server answers.
  pair->server.sends(with_body("SRS_UPDATE 9 R0:11 S11", "helloworld!"));
  EXPECT_EQ("3 ACK_RANGE " + std::to_string(pair->server.seq - 1) + " R0:11\r\n", pair->server.line());
  EXPECT_EQ(update_answer(3, 1, "helloworld!"), pair->agent.reads(update_answer(3, 1, "helloworld!").size()));
}

}  // namespace
