#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "app/app_fixture.h"

// Two proxies on one repository would download into and delete each other's files: the second start fails with one
// line naming the root and the process that holds it, and a holder that dies, however, leaves the root free.
TEST_F(app_fixture, a_second_proxy_on_the_same_cache_root_fails_its_start_naming_the_holder) {
  const loopback_socket server = loopback_socket::listening();
  ASSERT_TRUE(server.valid());
  auto first = start_relay(server);
  ASSERT_TRUE(first->wait_output(started_line)) << first->output();

  const auto conf = write_config({{loopback_spec(0), forward_to(server.port())}});
  proxy_process second(dir_ / "second.log", run_arguments(conf));
  ASSERT_TRUE(second.wait_exit());
  EXPECT_TRUE(second.exited_with(1));
  const std::string output = second.output();
  const std::string reason = "cannot use repository root " + cache_root().string() + ", because process " +
                             std::to_string(first->pid()) + " holds it";
  // The failure of a start is reported as every other: "Service failed because of" and the reason beneath it.
  EXPECT_EQ(1u, occurrences(output, "Service failed because of")) << output;
  EXPECT_EQ(1u, lines_with_both(output, " ERR ", cache_root().string())) << output;
  EXPECT_EQ(1u, lines_with_both(output, " ERR ", reason)) << output;
  EXPECT_EQ(std::string::npos, output.find(started_line)) << output;

  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait_exit());
  proxy_process third(dir_ / "third.log", run_arguments(conf));
  EXPECT_TRUE(third.wait_output(started_line)) << third.output();
  EXPECT_FALSE(has_sanitizer_report(third.output()));
}

// The lock is the root directory's own: a file removed under a running proxy frees nothing for a second one.
TEST_F(app_fixture, removing_the_lock_file_does_not_let_a_second_proxy_in) {
  const loopback_socket server = loopback_socket::listening();
  ASSERT_TRUE(server.valid());
  auto first = start_relay(server);
  ASSERT_TRUE(first->wait_output(started_line)) << first->output();
  ASSERT_TRUE(std::filesystem::remove(cache_root() / "velmod-proxy.lock"));

  const auto conf = write_config({{loopback_spec(0), forward_to(server.port())}});
  proxy_process second(dir_ / "second.log", run_arguments(conf));
  ASSERT_TRUE(second.wait_exit());
  EXPECT_TRUE(second.exited_with(1));
  const std::string output = second.output();
  EXPECT_EQ(
      1u, lines_with_both(output, " ERR ",
                          "cannot use repository root " + cache_root().string() + ", because another process holds it"))
      << output;
}
