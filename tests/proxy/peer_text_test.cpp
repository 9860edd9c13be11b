// Text that comes from a peer: relayed byte for byte whatever it holds, and logged escaped, so that it can neither
// pose as a log line of its own nor reach the operator's terminal as control bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/proxy_fixture.h"
#include "proxy/srv_side_fixture.h"
#include "support/eventually.h"

namespace {

using namespace proxy_test;

// The log as a file would hold it: every entry written, split at its line feeds.
std::vector<std::string> file_lines(const log_capture_t& log) {
  std::string text;
  for (const std::string& entry : log.lines()) text += entry + "\n";
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

int count_containing(const std::vector<std::string>& lines, const std::string& text) {
  int count = 0;
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

const std::string forged_stamp = "20261213.000000.00 ERR [1 1] noname Service failed because of forged line";

TEST_F(proxy_fixture, a_header_that_holds_a_line_feed_is_relayed_as_it_came_and_logged_on_one_line_each_way) {
  start();
  const auto pair = join();
  // Unauthorised: the agent's command goes to the server as it came.
  const std::string forged = "HELLO x\n" + forged_stamp + "\r\n";
  pair->agent.sends(forged);
  EXPECT_EQ("0 " + forged, pair->server.reads(2 + forged.size()));
  const std::string shown = "HELLO x\\x0A" + forged_stamp;
  ASSERT_TRUE(test_support::eventually([&] { return count_containing(file_lines(log), shown) == 2; }));

  const std::vector<std::string> lines = file_lines(log);
  EXPECT_EQ(1, count_containing(lines, "rcv <0 " + shown + ">"));
  EXPECT_EQ(1, count_containing(lines, "snd <0 " + shown + ">"));
  // Every real line starts with its own stamp; none with the forged one.
  for (const std::string& line : lines) EXPECT_NE(0u, line.find(forged_stamp)) << line;
}

TEST_F(proxy_fixture, control_bytes_and_nul_of_peer_text_never_reach_the_log_raw) {
  start();
  const auto pair = join();
  authorise(*pair);
  const std::string nasty = std::string("BELL\a x\x1b[2J\x07 \x7f\\ n\0ul", 20) + "\r\n";
  pair->agent.sends(nasty);
  EXPECT_EQ("1 " + nasty, pair->server.reads(2 + nasty.size()));
  pair->server.sends(nasty);
  EXPECT_EQ("2 " + nasty, pair->agent.reads(2 + nasty.size()));

  const std::string shown = "BELL\\x07 x\\x1B[2J\\x07 \\x7F\\\\ n\\x00ul";
  ASSERT_TRUE(test_support::eventually([&] { return count_containing(file_lines(log), shown) == 4; }))
      << "rcv and snd on each link, NUL and all";
  for (const std::string& entry : log.lines()) {
    for (const char c : entry) {
      const unsigned char byte = static_cast<unsigned char>(c);
      EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << "byte " << static_cast<int>(byte) << " in " << entry;
    }
  }
}

// A NUL inside a name or a parameter is a byte like any other: nothing in between cuts the command short.
TEST_F(proxy_fixture, names_and_parameters_holding_a_nul_pass_both_ways_byte_for_byte) {
  start();
  const auto pair = join();
  authorise(*pair);
  const std::vector<std::string> commands = {
      std::string("X\0Y p\r\n", 7),
      std::string("X\0 p\0q\r\n", 8),
      with_body(std::string("N\0M a\0", 6), std::string("b\0dy", 4)),
  };
  std::string relayed;
  int seq = 1;
  for (const std::string& command : commands) {
    pair->agent.sends(command);
    relayed += std::to_string(seq++) + " " + command;
  }
  EXPECT_EQ(relayed, pair->server.reads(relayed.size()));

  std::string to_agent;
  seq = 2;
  for (const std::string& command : commands) {
    pair->server.sends(command);
    to_agent += std::to_string(seq++) + " " + command;
  }
  EXPECT_EQ(to_agent, pair->agent.reads(to_agent.size()));
  EXPECT_EQ("", pair->agent.within(quiet) + pair->server.within(quiet));
}

}  // namespace

namespace srv_side_test {
namespace {

// "AUTHORIZE\0x" is not the registered "AUTHORIZE": with compression offered, a real "AUTHORIZE OK" would keep
// both links framed and compress them; this one is an unregistered command before authorisation, relayed as it came,
// after which both links relay raw.
TEST_F(srv_side_fixture, a_name_that_holds_a_nul_after_authorize_is_an_unregistered_command) {
  connect_server();
  const std::string head = "0 PROTOCOL 2 9 COMP\r\n" + std::string("1 AUTHORIZE\0x OK\r\n", 18);
  const std::string after = "2 GOTIT x\r\n";
  server_writes(head + after);
  EXPECT_EQ(head + after, agent_reads(head.size() + after.size()));
  EXPECT_TRUE(srv_side_test_access::is_in<srv_side::layer_t::st_ready_raw_t>(*srv));

  const std::string bytes = "agent bytes \x01\x02\r\n";
  boost::asio::write(agent, boost::asio::buffer(bytes));
  EXPECT_EQ(bytes, server_reads(bytes.size()));
}

}  // namespace
}  // namespace srv_side_test
