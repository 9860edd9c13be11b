/*
 * Tests the proxy's start and stop paths: help and bad command lines, starts that fail, each stop
 * signal during a live relay, the default cache root, a console pipe whose reader has gone, and
 * relative cache-root spellings. Each test runs the binary through proxy_process and waits for
 * either its exit or the started line. It then checks the exit code and the captured output. A
 * proxy that runs is stopped with a signal and must exit 0 within stop_limit. read_until reads a
 * pipe directly for the one test whose output is not written to a file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_fixture.h"

namespace fs = std::filesystem;

namespace {

// A stop request ends the run well within this, connections and all.
constexpr std::chrono::seconds stop_limit{10};

// Reads the pipe until text has come through or limit has passed.
bool read_until(int fd, const std::string& text, std::chrono::milliseconds limit) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The whole buffer is searched each round, so text that is split across two reads is still
  // found.
  while (received.find(text) == std::string::npos) {
    // The remaining time is recomputed each round, so the total wait stays within limit: with 100
    // ms and data after 30 ms, the next poll waits at most about 70 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{fd, POLLIN, 0};
    // A timeout or an interrupted poll just loops, and the deadline check above then ends the
    // wait.
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
    char block[4096];
    const ssize_t n = ::read(fd, block, sizeof block);
    // A read of 0 means every write end is closed, so the call fails at once instead of waiting
    // out the limit.
    if (n <= 0) return false;
    received.append(block, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

TEST_F(app_fixture, help_prints_the_usage_and_exits_with_1) {
  proxy_process proxy(output_path(), {"--help"});
  ASSERT_TRUE(proxy.wait_exit());
  EXPECT_TRUE(proxy.exited_with(1));
  const std::string output = proxy.output();
  // A position of 0 means the output starts with this newline and the usage header.
  EXPECT_EQ(0u, output.find("\nUsage: velmod-proxy [switches]\nAllowed options:\n")) << output;
  EXPECT_EQ(std::string::npos, output.find("is rising")) << output;
}

TEST_F(app_fixture, a_bad_command_line_ends_with_one_line_and_exit_code_1) {
  const std::vector<std::vector<std::string>> cases = {
      {"--unknown"}, {"velmod-proxy.xml"}, {"--pool-size=0"}, {"--pool-size=257"}, {"--help", "--unknown"}};
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    proxy_process proxy(output_path(), arguments);
    ASSERT_TRUE(proxy.wait_exit());
    EXPECT_TRUE(proxy.exited_with(1));
    const std::string output = proxy.output();
    // Exactly one newline means the whole output is a single line.
    EXPECT_EQ(1u, occurrences(output, "\n")) << output;
    EXPECT_NE(std::string::npos, output.find(" FTL ")) << output;
    EXPECT_NE(std::string::npos, output.find("Error on parse command line: ")) << output;
  }
}

TEST_F(app_fixture, a_start_that_fails_names_its_reason_and_exits_with_1) {
  const loopback_socket occupied = loopback_socket::listening();
  ASSERT_TRUE(occupied.valid());
  const std::string forward = forward_to(occupied.port());
  struct failure_case {
    const char* what;
    fs::path conf;
    // The text of the reason that the failure line carries.
    std::string reason;
  };
  const std::vector<failure_case> cases = {
      {"missing configuration", dir_ / "absent.xml", "No such file or directory"},
      {"malformed configuration", write_file("malformed.xml", "<velmod-proxy><listen spec="),
       "Unable to load config file " + (dir_ / "malformed.xml").string()},
      {"no usable listen element",
       write_file("unusable.xml", "<velmod-proxy><listen spec=\"ip(127.0.0.1)\"/></velmod-proxy>"),
       "no usable listen element"},
      // The first listener is made, then released again when the second cannot bind.
      {"listen endpoint in use", write_config({{loopback_spec(0), forward}, {loopback_spec(occupied.port()), forward}}),
       "Address already in use"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    proxy_process proxy(output_path(), run_arguments(c.conf));
    ASSERT_TRUE(proxy.wait_exit());
    EXPECT_TRUE(proxy.exited_with(1));
    const std::string output = proxy.output();
    // The failure must be reported once, not once per layer it passes through.
    EXPECT_EQ(1u, occurrences(output, "Service failed because of")) << output;
    EXPECT_NE(std::string::npos, output.find(c.reason)) << output;
    EXPECT_EQ(std::string::npos, output.find(started_line)) << output;
    EXPECT_FALSE(has_sanitizer_report(output)) << output;
  }
}

// The stop comes while an agent is relayed, so the teardown has a live connection with both links to release.
TEST_F(app_fixture, a_stop_signal_ends_the_run_with_exit_code_0) {
  const loopback_socket server = loopback_socket::listening();
  ASSERT_TRUE(server.valid());
  // Each signal gets a fresh proxy, and all of them forward to the same listening server socket.
  for (int signal_number : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    const std::unique_ptr<proxy_process> proxy = start_relay(server);
    ASSERT_TRUE(proxy->wait_output(started_line)) << proxy->output();
    const std::uint16_t port = proxy->listening_port();
    ASSERT_NE(0, port);
    const agent_link link = connect_agent(port, server);
    ASSERT_TRUE(link.valid());
    const std::string command = "0 PROTOCOL 2 9 NONE\r\n";
    ASSERT_TRUE(link.server.send_text(command));
    // The relay is confirmed before the signal arrives, so the shutdown has a live connection to
    // release.
    EXPECT_EQ(command, link.agent.receive(command.size(), test_support::generous));

    proxy->signal(signal_number);
    ASSERT_TRUE(proxy->wait_exit(stop_limit)) << proxy->output();
    EXPECT_TRUE(proxy->exited_with(0));
    // An empty result means no byte reached the agent within the wait after the proxy had gone.
    EXPECT_EQ("", link.agent.receive(1, test_support::generous));
    const std::string output = proxy->output();
    EXPECT_EQ(std::string::npos, output.find(" ERR ")) << output;
    EXPECT_FALSE(has_sanitizer_report(output)) << output;
  }
}

TEST_F(app_fixture, without_a_cache_root_the_repository_is_made_private_in_the_temporary_directory) {
  // The configuration is written with false as its second argument, and the test then expects the
  // repository under TEMP.
  const fs::path conf = write_config({{loopback_spec(0), forward_to(1)}}, false);
  // TEMP is set in the child's environment only, so the repository is made inside the test
  // directory.
  proxy_process proxy(output_path(), run_arguments(conf), {"TEMP=" + dir_.string()});
  ASSERT_TRUE(proxy.wait_output(started_line)) << proxy.output();

  struct stat status {};
  ASSERT_EQ(0, ::stat((dir_ / "velmod-proxy-cache").c_str(), &status));
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // Only the owner may read, write or enter the directory.
  EXPECT_EQ(0700u, status.st_mode & 0777u);
  proxy.signal(SIGTERM);
  ASSERT_TRUE(proxy.wait_exit(stop_limit)) << proxy.output();
  EXPECT_TRUE(proxy.exited_with(0));
}

// The console log goes into a pipe whose reader leaves: later lines are lost, the proxy is not.
TEST_F(app_fixture, a_console_log_whose_reader_has_gone_does_not_end_the_run) {
  const loopback_socket server = loopback_socket::listening();
  ASSERT_TRUE(server.valid());
  const fs::path conf = write_config({{loopback_spec(0), forward_to(server.port())}});
  int ends[2];
  ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
  // The test closes its own copy of the write end right after this, so the child holds the only
  // one and read_until can see end of file.
  proxy_process proxy(ends[1], run_arguments(conf));
  ::close(ends[1]);
  // Once the started line is read, the read end is closed as well, so each later console write
  // goes into a pipe with no reader.
  ASSERT_TRUE(read_until(ends[0], started_line, test_support::generous));
  ::close(ends[0]);
  const std::uint16_t port = proxy.listening_port();
  ASSERT_NE(0, port);

  // Every step of this relay logs a line into the broken pipe.
  const agent_link link = connect_agent(port, server);
  ASSERT_TRUE(link.valid());
  const std::string command = "0 PROTOCOL 2 9 NONE\r\n";
  ASSERT_TRUE(link.server.send_text(command));
  EXPECT_EQ(command, link.agent.receive(command.size(), test_support::generous));

  proxy.signal(SIGTERM);
  ASSERT_TRUE(proxy.wait_exit(stop_limit));
  EXPECT_TRUE(proxy.exited_with(0));
}

// A relative root is taken from where the proxy starts, whichever way it is spelt.
TEST_F(app_fixture, a_relative_cache_root_starts_in_any_spelling) {
  // Every spelling leads from dir_ to the same directory; "a/../cache" passes through a directory
  // that does not exist, and the check below expects the proxy not to create it.
  for (const char* spelling : {"cache", "./cache", "a/../cache", "./cache/"}) {
    SCOPED_TRACE(spelling);
    fs::remove_all(cache_root());
    const fs::path conf = write_file(
        "relative.xml", std::string("<velmod-proxy><cache-root>") + spelling + "</cache-root><listen spec=\"" +
                            loopback_spec(0) + "\"><forward to=\"" + forward_to(1) + "\"/></listen></velmod-proxy>");
    // dir_ is the working directory, so the checks below rely on cache_root() naming the directory
    // that these spellings reach from there.
    proxy_process proxy(output_path(), run_arguments(conf), {}, dir_);
    ASSERT_TRUE(proxy.wait_output(started_line)) << proxy.output();
    EXPECT_TRUE(fs::is_directory(cache_root()));
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    proxy.signal(SIGTERM);
    ASSERT_TRUE(proxy.wait_exit(stop_limit)) << proxy.output();
    EXPECT_TRUE(proxy.exited_with(0)) << proxy.output();
  }
}
