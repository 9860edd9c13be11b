#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/app_fixture.h"

namespace fs = std::filesystem;

// Whoever may write a directory above the repository root may swap the root for one of their own: the start fails as
// every failed start does, naming the directory.
TEST_F(app_fixture, a_cache_root_under_a_directory_others_may_write_fails_the_start) {
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  std::string text = "<velmod-proxy><cache-root>" + (shared / "cache").string() + "</cache-root><listen spec=\"" +
                     loopback_spec(0) + "\"><forward to=\"" + forward_to(1) + "\"/></listen></velmod-proxy>";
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
  auto proxy = start_relay(server);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  ASSERT_TRUE(proxy->wait_output(started_line)) << proxy->output();
  const std::string output = proxy->output();
  EXPECT_EQ(1u, lines_with_both(output, " ntc ", "Descriptor limit: soft 1024, hard " + hard)) << output;
  EXPECT_EQ(1u, lines_with_both(output, " ntc ", "Descriptor soft limit raised from 1024 to " + hard)) << output;
  proxy->signal(SIGTERM);
  ASSERT_TRUE(proxy->wait_exit());
  EXPECT_TRUE(proxy->exited_with(0));
}
