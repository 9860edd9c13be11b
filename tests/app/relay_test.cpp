#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_fixture.h"

namespace {

// One command as the text protocol frames it.
std::string framed(unsigned seq, const std::string& header) {
  return std::to_string(seq) + " " + header + "\r\n";
}

std::string framed(unsigned seq, const std::string& name, const std::string& params, const std::string& body) {
  return std::to_string(seq) + " " + name + " T" + std::to_string(body.size()) + " " + params + "\r\n" + body + "\r\n";
}

// What one end sends and the other receives of a relayed command. The numbering of each direction runs in step on
// the two links here, so a relayed command arrives as it was sent.
std::string pass(const loopback_socket& from, const loopback_socket& to, const std::string& command) {
  if (!from.send_text(command)) return "<send failed>";
  return to.receive(command.size(), test_support::generous);
}
std::string to_agent(const agent_link& link, const std::string& command) {
  return pass(link.server, link.agent, command);
}
std::string to_server(const agent_link& link, const std::string& command) {
  return pass(link.agent, link.server, command);
}

}  // namespace

TEST_F(app_fixture, an_agent_is_relayed_through_the_negotiation_and_served_an_update) {
  const loopback_socket server = loopback_socket::listening();
  ASSERT_TRUE(server.valid());
  const std::unique_ptr<proxy_process> proxy = start_relay(server);
  ASSERT_TRUE(proxy->wait_output(started_line)) << proxy->output();
  const std::uint16_t port = proxy->listening_port();
  ASSERT_NE(0, port);
  const agent_link link = connect_agent(port, server);
  ASSERT_TRUE(link.valid());

  // Neither side offers a filter, so both links stay plain text after the authorisation.
  for (const std::string& command : {framed(0, "PROTOCOL 2 9 NONE"), framed(1, "CHALLENGE 5f3a")})
    EXPECT_EQ(command, to_agent(link, command));
  EXPECT_EQ(framed(0, "PROTOCOL 2 9 NONE"), to_server(link, framed(0, "PROTOCOL 2 9 NONE")));
  EXPECT_EQ(framed(1, "SIGNATURE 9c1d"), to_server(link, framed(1, "SIGNATURE 9c1d")));
  EXPECT_EQ(framed(2, "AUTHORIZE OK"), to_agent(link, framed(2, "AUTHORIZE OK")));

  // The server announces one file; the agent asks for it; the proxy fetches it once, keeps it and serves it.
  const std::string file = "update file body";
  const std::string md5 = "c0d10f45e1e8fd9672a007e575005503";
  const std::string list = "7\n3\n" + std::to_string(file.size()) + " " + md5 + " data/one.bin";
  EXPECT_EQ(framed(3, "SNF_UPDATE", "base", list), to_agent(link, framed(3, "SNF_UPDATE", "base", list)));
  EXPECT_EQ(framed(2, "ARQ_UPDATE", "base", "7 3 1"), to_server(link, framed(2, "ARQ_UPDATE", "base", "7 3 1")));

  const std::string size = std::to_string(file.size());
  ASSERT_TRUE(link.server.send_text(framed(4, "SRS_UPDATE", "r R0:" + size + " S" + size, file)));
  const std::string acknowledged = framed(3, "ACK_RANGE 4 R0:" + size);
  EXPECT_EQ(acknowledged, link.server.receive(acknowledged.size(), test_support::generous));
  const std::string served = framed(4, "SRS_UPDATE", "2 R0:" + size + " S" + size, file);
  EXPECT_EQ(served, link.agent.receive(served.size(), test_support::generous));
  EXPECT_TRUE(std::filesystem::is_regular_file(cache_root() / "base" / "7" / ("data~one.bin~" + md5)));

  proxy->signal(SIGTERM);
  ASSERT_TRUE(proxy->wait_exit()) << proxy->output();
  EXPECT_TRUE(proxy->exited_with(0));
  EXPECT_FALSE(has_sanitizer_report(proxy->output())) << proxy->output();
}
