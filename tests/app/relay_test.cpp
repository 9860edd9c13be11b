#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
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

// Both ends of one relayed agent. The numbering of each direction runs in step on the two links here, so a relayed
// command arrives as it was sent.
struct relayed_pair {
  const loopback_socket& agent;
  const loopback_socket& server;

  static std::string pass(const loopback_socket& from, const loopback_socket& to, const std::string& command) {
    if (!from.send_text(command)) return "<send failed>";
    return to.receive(command.size(), test_support::generous);
  }
  std::string to_agent(const std::string& command) const { return pass(server, agent, command); }
  std::string to_server(const std::string& command) const { return pass(agent, server, command); }
};

}  // namespace

TEST_F(app_fixture, DISABLED_an_agent_is_relayed_through_the_negotiation_and_served_an_update) {
  const loopback_socket server = loopback_socket::listening();
  ASSERT_TRUE(server.valid());
  const std::uint16_t port = loopback_socket::free_port();
  proxy_process proxy(output_path(), run_arguments(write_config({{loopback_spec(port), forward_to(server.port())}})));
  ASSERT_TRUE(proxy.wait_output(started_line)) << proxy.output();

  const loopback_socket agent = loopback_socket::connected(port);
  ASSERT_TRUE(agent.valid());
  const loopback_socket server_link = server.accept_within(test_support::generous);
  ASSERT_TRUE(server_link.valid());
  const relayed_pair pair{agent, server_link};

  // Neither side offers a filter, so both links stay plain text after the authorisation.
  for (const std::string& command : {framed(0, "PROTOCOL 2 9 NONE"), framed(1, "CHALLENGE 5f3a")})
    EXPECT_EQ(command, pair.to_agent(command));
  EXPECT_EQ(framed(0, "PROTOCOL 2 9 NONE"), pair.to_server(framed(0, "PROTOCOL 2 9 NONE")));
  EXPECT_EQ(framed(1, "SIGNATURE 9c1d"), pair.to_server(framed(1, "SIGNATURE 9c1d")));
  EXPECT_EQ(framed(2, "AUTHORIZE OK"), pair.to_agent(framed(2, "AUTHORIZE OK")));

  // The server announces one file; the agent asks for it; the proxy fetches it once, keeps it and serves it.
  const std::string file = "update file body";
  const std::string md5 = "c0d10f45e1e8fd9672a007e575005503";
  const std::string list = "7\n3\n" + std::to_string(file.size()) + " " + md5 + " data/one.bin";
  EXPECT_EQ(framed(3, "SNF_UPDATE", "base", list), pair.to_agent(framed(3, "SNF_UPDATE", "base", list)));
  EXPECT_EQ(framed(2, "ARQ_UPDATE", "base", "7 3 1"), pair.to_server(framed(2, "ARQ_UPDATE", "base", "7 3 1")));

  const std::string size = std::to_string(file.size());
  ASSERT_TRUE(server_link.send_text(framed(4, "SRS_UPDATE", "r R0:" + size + " S" + size, file)));
  const std::string acknowledged = framed(3, "ACK_RANGE 4 R0:" + size);
  EXPECT_EQ(acknowledged, server_link.receive(acknowledged.size(), test_support::generous));
  const std::string served = framed(4, "SRS_UPDATE", "2 R0:" + size + " S" + size, file);
  EXPECT_EQ(served, agent.receive(served.size(), test_support::generous));
  EXPECT_TRUE(std::filesystem::is_regular_file(cache_root() / "base" / "7" / ("data~one.bin~" + md5)));

  proxy.signal(SIGTERM);
  ASSERT_TRUE(proxy.wait_exit()) << proxy.output();
  EXPECT_TRUE(proxy.exited_with(0));
  EXPECT_FALSE(has_sanitizer_report(proxy.output())) << proxy.output();
}
