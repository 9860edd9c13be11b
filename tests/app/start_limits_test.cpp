#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_fixture.h"

namespace fs = std::filesystem;

// Whoever may write a directory above the repository root may swap the root for one of their own: the start fails as
// every failed start does, naming the directory.
TEST_F(app_fixture, a_cache_root_under_a_directory_others_may_write_fails_the_start) {
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  std::string text = "<velmod-proxy><cache-root>" + (shared / "cache").string() + "</cache-root><listen spec=\"" +
                     loopback_spec(loopback_socket::free_port()) + "\"><forward to=\"" + forward_to(1) +
                     "\"/></listen></velmod-proxy>";
  const fs::path conf = write_file("velmod-proxy.xml", text);
  proxy_process proxy(output_path(), run_arguments(conf));
  ASSERT_TRUE(proxy.wait_exit());
  EXPECT_TRUE(proxy.exited_with(1));
  const std::string output = proxy.output();
  EXPECT_EQ(1u, occurrences(output, "Service failed because of")) << output;
  EXPECT_EQ(1u, lines_with_both(output, " ERR ",
                                "because directory " + shared.string() + " may be written by group or others"))
      << output;
  EXPECT_EQ(std::string::npos, output.find(started_line)) << output;
  ::chmod(shared.c_str(), 0700);
}

// systemd gives a service a soft limit of 1024 descriptors, about 500 pairs; the hard limit allows far more.
TEST_F(app_fixture, the_soft_descriptor_limit_is_raised_to_the_hard_one) {
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  const std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  const loopback_socket server = loopback_socket::listening();
  ASSERT_TRUE(server.valid());

  // The child inherits the limit it starts with; this process has its own back at once.
  struct rlimit low = own;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto proxy = start_relay(loopback_socket::free_port(), server);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  ASSERT_TRUE(proxy->wait_output(started_line)) << proxy->output();
  const std::string output = proxy->output();
  EXPECT_EQ(1u, lines_with_both(output, " ntc ", "Descriptor limit: soft 1024, hard " + hard)) << output;
  EXPECT_EQ(1u, lines_with_both(output, " ntc ", "Descriptor soft limit raised from 1024 to " + hard)) << output;
  proxy->signal(SIGTERM);
  ASSERT_TRUE(proxy->wait_exit());
  EXPECT_TRUE(proxy->exited_with(0));
}

// At a soft limit of 1024 only about 500 pairs fit; the raised limit serves a thousand agents at once, each relayed.
TEST_F(app_fixture, a_thousand_agents_are_served_from_a_start_at_a_soft_limit_of_1024) {
  constexpr int agents = 1000;
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // Both ends of every pair live in this process too, beside the proxy's own.
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4 * agents) GTEST_SKIP() << "the hard limit is too low";
  struct rlimit wide = own;
  wide.rlim_cur = own.rlim_max == RLIM_INFINITY ? 8 * agents : own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wide), 0);
  const loopback_socket server = loopback_socket::listening();
  ASSERT_TRUE(server.valid());
  const std::uint16_t port = loopback_socket::free_port();

  struct rlimit low = own;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto proxy = start_relay(port, server);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wide), 0);
  ASSERT_TRUE(proxy->wait_output(started_line)) << proxy->output();

  std::vector<agent_link> links;
  for (int agent = 0; agent < agents; ++agent) {
    links.push_back(connect_agent(port, server));
    ASSERT_TRUE(links.back().valid()) << "agent " << agent << " was not relayed\n" << proxy->output();
  }
  // Every pair relays while all are open.
  for (int agent = 0; agent < agents; ++agent) {
    const std::string command = "0 HELLO " + std::to_string(agent) + "\r\n";
    ASSERT_TRUE(links[agent].agent.send_text(command));
    ASSERT_EQ(command, links[agent].server.receive(command.size(), test_support::generous)) << "agent " << agent;
  }
  links.clear();
  proxy->signal(SIGTERM);
  ASSERT_TRUE(proxy->wait_exit()) << proxy->output();
  EXPECT_TRUE(proxy->exited_with(0));
  EXPECT_FALSE(has_sanitizer_report(proxy->output())) << proxy->output();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
}
