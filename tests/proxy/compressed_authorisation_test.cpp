// An agent may go on sending before it has read the server's authorisation: what it sent before it could read an
// authorisation that turns compression on is read plain, wherever it waited, and only what follows is decompressed.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "proxy/proxy_fixture.h"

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

}  // namespace
