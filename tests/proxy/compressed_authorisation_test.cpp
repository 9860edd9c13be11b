// An agent may go on sending before it has read the server's authorisation: what it sent before it could read an
// authorisation that turns compression on is read plain, wherever it waited, and only what follows is decompressed.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_connection_test_access.h"
#include "proxy/proxy_fixture.h"
#include "support/eventually.h"
#include "support/fd_reads.h"
#include "support/run_on.h"

namespace {

using namespace proxy_test;

// What stands ahead of the server's "AUTHORIZE OK" on the agent link.
enum class ahead_of_answer {
  // Nothing: the answer is written at once, while the agent's commands wait behind its held request.
  nothing,
  // A challenge longer than the sockets hold, streamed to an agent that reads nothing yet: the answer waits in the
  // agent link's output, and what the agent sends meanwhile is plain too.
  streamed_challenge,
};

// A request held for the authorisation, a "NOTE" and a second request behind it, all sent plain before the agent
// has the answer: both requests are answered (compressed), the "NOTE" reaches the server, and what the agent sends
// once it has read the answer is decompressed.
class compressed_authorisation_test : public proxy_fixture, public ::testing::WithParamInterface<ahead_of_answer> {};

TEST_P(compressed_authorisation_test, what_an_agent_sent_before_it_read_the_answer_is_read_plain) {
  const ahead_of_answer ahead = GetParam();
  for (const file_t& file : update_files) {
    store("lst", 5, file);
    store("two", 5, file);
  }
  start();
  const auto announcer = join();
  authorise(*announcer);
  announce(*announcer, 2);
  announce(*announcer, 3, "two");
  const auto pair = join();
  ask_authorisation(*pair, "3 0", "COMP");
  pair->agent.sends(update_request("lst", "111"));
  pair->agent.sends("NOTE before\r\n");
  pair->agent.sends(update_request("two", "001"));
  EXPECT_EQ("", pair->server.within(quiet)) << "relayed from behind a held request";

  std::string to_agent = "0 PROTOCOL 3 0 COMP\r\n";
  std::string notes = "1 NOTE before\r\n";
  if (ahead == ahead_of_answer::nothing) {
    grant_authorisation(*pair, "3 0", "COMP");
  } else {
    const std::string challenge = stack_test::pattern(16 * 1024 * 1024, 5);
    to_agent += "1 " + with_body("CHALLENGE", challenge) + "2 AUTHORIZE OK\r\n";
    // The server numbers them as the agent reads them. The write blocks until the agent reads; a pair that ends
    // meanwhile fails the write, not the thread.
    const std::string wire = to_agent;
    pair->server.seq = 3;
    boost::system::error_code failed;
    std::thread server([&] { boost::asio::write(pair->server.socket, boost::asio::buffer(wire), failed); });
    pair->agent.sends("NOTE while the answer waits\r\n");
    notes += "2 NOTE while the answer waits\r\n";
    const std::string read = pair->agent.reads(to_agent.size());
    // A failed read leaves the server's write blocked on a pair that may still be up.
    if (read.size() != to_agent.size()) pair->server.socket.shutdown(boost::asio::socket_base::shutdown_both, failed);
    server.join();
    ASSERT_TRUE(read == to_agent) << "the challenge and the answer came plain and whole";
  }

  stack_test::zlib_peer_codec_t agent_codec, server_codec;
  const int first = ahead == ahead_of_answer::nothing ? 2 : 3;
  const std::string answers = update_answer(first, 1, "helloworld!third") + update_answer(first + 1, 3, "third");
  EXPECT_EQ(answers, inflated(pair->agent, agent_codec, answers.size()));
  EXPECT_EQ(notes, inflated(pair->server, server_codec, notes.size()));
  pair->agent.writes(agent_codec.deflate_sync(std::to_string(pair->agent.seq++) + " NOTE after\r\n"));
  const std::string after = std::to_string(ahead == ahead_of_answer::nothing ? 2 : 3) + " NOTE after\r\n";
  EXPECT_EQ(after, inflated(pair->server, server_codec, after.size()));
  for (const std::string& line : log.lines()) EXPECT_EQ(std::string::npos, line.find("Violation")) << line;
}

void PrintTo(ahead_of_answer ahead, std::ostream* out) {
  *out << (ahead == ahead_of_answer::nothing ? "nothing" : "streamed_challenge");
}

INSTANTIATE_TEST_SUITE_P(answers, compressed_authorisation_test,
                         ::testing::Values(ahead_of_answer::nothing, ahead_of_answer::streamed_challenge));

std::vector<std::string> lines_with(const log_capture_t& log, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines())
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

// Bytes the socket has not yet handed to its peer's kernel.
int unsent(tcp::socket& socket) {
  int count = 0;
  return ::ioctl(socket.native_handle(), SIOCOUTQ, &count) == 0 ? count : -1;
}

// A request longer than the sockets hold and a plain "NOTE" behind it, sent before the agent reads its compressed
// authorisation: what was still in the agent's own kernel is taken as compressed and does not inflate. The pair ends
// with one violation line, naming the agent link: nothing of the link's input is inflated or parsed once the
// violation has ended it, whatever still waits in the link's filters or was posted to it.
TEST_F(proxy_fixture, plain_bytes_past_the_sockets_before_a_compressed_authorisation_end_the_pair_with_one_violation) {
  for (const file_t& file : update_files) store("lst", 5, file);
  start();
  const auto announcer = join();
  authorise(*announcer);
  announce(*announcer, 2);
  const auto pair = join_with(io::proto::text_protocol_layer_options());
  const boost::weak_ptr<io::proto::text_protocol_layer> agent_layer = proxy_connection_test_access::agent_link(*own);
  const boost::weak_ptr<io::proto::text_protocol_layer> server_layer = proxy_connection_test_access::server_link(*own);
  const std::string violation_of_agent_link =
      "[Layer/ClnSide] tcp/127.0.0.1:" + std::to_string(pair->agent.socket.local_endpoint().port()) +
      ": Violation: cannot inflate incoming data because of ";
  // The server's "PROTOCOL" is out of the way first, so that its "AUTHORIZE OK" is written, and the plain bytes
  // counted, in the very step that reads it.
  ask_authorisation(*pair, "3 0", "COMP");
  pair->server.sends("PROTOCOL 3 0 COMP\r\n");
  ASSERT_EQ("0 PROTOCOL 3 0 COMP\r\n", pair->agent.line());
  const std::string fields = "5 2 111 ";
  std::string request = std::to_string(pair->agent.seq++) + " " +
                        with_body("ARQ_UPDATE lst", fields + std::string(200000 - fields.size(), 'p'));
  const std::string note = std::to_string(pair->agent.seq++) + " NOTE before\r\n";
  request += note;
  // The write may block on the held link; a pair that ends fails it, not the thread.
  boost::system::error_code failed;
  std::thread agent([&] { boost::asio::write(pair->agent.socket, boost::asio::buffer(request), failed); });
  // The request is held at its header, the proxy's socket is full and the "NOTE" is still in the agent's kernel.
  const auto held = [&] {
    const boost::shared_ptr<io::proto::text_protocol_layer> link = agent_layer.lock();
    return link && test_support::run_on(link->strand(), [&] { return link->body_held(); });
  };
  const bool ready = test_support::eventually([&] { return held() && unsent(pair->agent.socket) >= int(note.size()); });
  if (ready)
    pair->server.sends("AUTHORIZE OK\r\n");
  else
    pair->agent.socket.shutdown(boost::asio::socket_base::shutdown_both, failed);
  agent.join();
  ASSERT_TRUE(ready) << "the request was not held with the \"NOTE\" still in the agent's kernel";

  EXPECT_NE(test_support::peer_end::open,
            test_support::end_within(pair->agent.socket.native_handle(), stack_test::generous));
  EXPECT_NE(test_support::peer_end::open,
            test_support::end_within(pair->server.socket.native_handle(), stack_test::generous));
  EXPECT_TRUE(test_support::eventually([&] { return !lines_with(log, "Violation").empty(); }));
  // Whatever was posted to the pair's links has run once they are gone.
  ASSERT_TRUE(proxy_connection_test_access::stop(own));
  ASSERT_TRUE(test_support::eventually([&] { return agent_layer.expired() && server_layer.expired(); }));
  const std::vector<std::string> violations = lines_with(log, "Violation");
  ASSERT_EQ(1u, violations.size()) << ::testing::PrintToString(violations);
  EXPECT_NE(std::string::npos, violations[0].find(violation_of_agent_link)) << violations[0];
}

}  // namespace
