/*
 * Runs the proxy at warning verbosity against three kinds of broken setup and counts the exact
 * lines each failure writes: a server link that is refused, a forward spec that does not parse,
 * and a listen port already taken. In the first two cases the proxy must keep accepting agents and
 * exit with 0 on SIGTERM. In the third it must end its start with status 1.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app_fixture.h"

// Each failure is seen at WARNING: the run below logs nothing less.
namespace {

// Time allowed for SIGTERM to end a running proxy.
constexpr std::chrono::seconds stop_limit{10};

std::vector<std::string> warning_arguments(const std::filesystem::path& conf) {
  return {"--conf=" + conf.string(), "--verbosity=warning"};
}

}  // namespace

TEST_F(app_fixture, an_agent_whose_server_link_cannot_be_opened_is_dropped_with_one_warning) {
  const loopback_socket refusing = loopback_socket::refusing();
  ASSERT_TRUE(refusing.valid());
  const std::string forward = forward_to(refusing.port());
  proxy_process proxy(output_path(), warning_arguments(write_config({{loopback_spec(0), forward}})));
  ASSERT_TRUE(proxy.started());
  const std::uint16_t port = proxy.listening_port();
  ASSERT_NE(0, port) << proxy.output();
  loopback_socket agent;
  // The connect is retried until it succeeds, since the proxy may not be accepting yet when its
  // port is known.
  ASSERT_TRUE(test_support::eventually([&] { return (agent = loopback_socket::connected(port)).valid(); }));
  // The agent gets no byte at all; its connection only ends.
  EXPECT_EQ("", agent.receive(1, test_support::generous));
  // Waits until the drop is logged so the line counts below see the whole failure.
  ASSERT_TRUE(proxy.wait_output("dropped")) << proxy.output();

  const std::string output = proxy.output();
  // The dropped agent is named on exactly one warning line.
  EXPECT_EQ(1u, lines_with_both(output, " wrn ", "[Proxy] Agent tcp/127.0.0.1:")) << output;
  // The forward target and the system's refusal text share one line.
  EXPECT_EQ(1u, lines_with_both(output, "cannot open its server link to " + forward, "Connection refused")) << output;
  proxy.signal(SIGTERM);
  ASSERT_TRUE(proxy.wait_exit(stop_limit)) << proxy.output();
  EXPECT_TRUE(proxy.exited_with(0));
}

// Named once at start; each agent it would take is dropped on its own, and the pool's threads go on.
TEST_F(app_fixture, a_forward_that_does_not_parse_is_named_at_start_and_drops_each_agent_with_a_warning) {
  const std::string forward = "tcp/127.0.0.1:abc";
  proxy_process proxy(output_path(), warning_arguments(write_config({{loopback_spec(0), forward}})));
  ASSERT_TRUE(proxy.started());
  const std::uint16_t port = proxy.listening_port();
  ASSERT_NE(0, port) << proxy.output();
  for (int agent_number = 1; agent_number <= 3; ++agent_number) {
    loopback_socket agent;
    ASSERT_TRUE(test_support::eventually([&] { return (agent = loopback_socket::connected(port)).valid(); }));
    EXPECT_EQ("", agent.receive(1, test_support::generous));
    // Each round waits until the warnings match the agents so far, so the next agent connects only
    // after the previous one was dropped.
    ASSERT_TRUE(test_support::eventually([&] {
      return occurrences(proxy.output(), "cannot open its server link to " + forward) ==
             static_cast<std::size_t>(agent_number);
    })) << proxy.output();
  }

  const std::string output = proxy.output();
  // The bad spec is reported once at ERR during start, not again for each agent.
  EXPECT_EQ(1u, lines_with_both(output, " ERR ", "Cannot parse client spec " + forward)) << output;
  EXPECT_EQ(3u, lines_with_both(output, " wrn ", "cannot open its server link to " + forward)) << output;
  // Dropping agents for this reason must not end any worker thread.
  EXPECT_EQ(std::string::npos, output.find("Thread failed")) << output;
  proxy.signal(SIGTERM);
  ASSERT_TRUE(proxy.wait_exit(stop_limit)) << proxy.output();
  EXPECT_TRUE(proxy.exited_with(0));
}

TEST_F(app_fixture, a_listen_endpoint_in_use_is_named_with_its_spec) {
  const loopback_socket occupied = loopback_socket::listening();
  ASSERT_TRUE(occupied.valid());
  const std::string spec = loopback_spec(occupied.port());
  proxy_process proxy(output_path(), warning_arguments(write_config({{spec, forward_to(occupied.port())}})));
  // Binding fails, so the process ends by itself without a signal.
  ASSERT_TRUE(proxy.wait_exit());
  EXPECT_TRUE(proxy.exited_with(1));
  const std::string output = proxy.output();
  // The error names both the resolved endpoint and the spec it came from.
  EXPECT_EQ(1u, lines_with_both(output, " ERR ",
                                "cannot listen on tcp/127.0.0.1:" + std::to_string(occupied.port()) + " (spec " + spec +
                                    ") because of"))
      << output;
  // The socket call's own error text appears on exactly one ERR line.
  EXPECT_EQ(1u, lines_with_both(output, " ERR ", "bind: Address already in use")) << output;
}
