/*
 * Runs the proxy with the environment of a systemd notify service and reads what it sends to a
 * test notify socket. The first test is skipped when libsystemd.so.0 cannot be loaded. It expects
 * a status line and then READY=1 before any agent connects, expects agents to be relayed once
 * ready, and expects STOPPING=1 after SIGTERM. The second test points the proxy at a configuration
 * file that does not exist and expects exit code 1 with no READY=1 sent.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "support/notify_socket.h"

namespace {

bool notify_library_present() {
  // RTLD_NOW resolves every symbol at load time; the handle is closed at once because only its
  // presence matters.
  void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library) ::dlclose(library);
  return library != nullptr;
}

// What systemd sets for a service of Type=notify.
std::vector<std::string> service_environment(const notify_socket_t& notify) {
  // These two entries are added to the test's own environment in the child; NOTIFY_SOCKET carries
  // the path of the test's socket.
  return {"INVOCATION_ID=0123456789abcdef0123456789abcdef", "NOTIFY_SOCKET=" + notify.path()};
}

}  // namespace

// Ready only once agents are accepted, so systemd never takes a start that fails for a running service.
TEST_F(app_fixture, as_a_service_it_reports_ready_once_agents_are_accepted_and_stops_on_sigterm) {
  if (!notify_library_present()) GTEST_SKIP() << "libsystemd.so.0 is missing: a service reports nothing";
  notify_socket_t notify;
  ASSERT_TRUE(notify.ready());
  const loopback_socket server = loopback_socket::listening();
  const auto conf = write_config({{loopback_spec(0), forward_to(server.port())}});
  std::vector<std::string> messages;
  proxy_process proxy(output_path(), {"--conf=" + conf.string(), "--use-file-log=" + (dir_ / "proxy.log").string()},
                      service_environment(notify));
  ASSERT_TRUE(test_support::eventually([&] {
    // Messages are appended across polls, and the wait ends only when the most recent one is
    // READY=1.
    for (const std::string& message : notify.messages()) messages.push_back(message);
    return !messages.empty() && messages.back() == "READY=1";
  }));
  // The scan of the (empty) repository reports its totals first.
  EXPECT_EQ((std::vector<std::string>{"STATUS=Repository scanned: 0 files, 0 MiB measured", "READY=1"}), messages);
  const std::uint16_t listen_port = proxy.listening_port();
  ASSERT_NE(0, listen_port);
  // A valid link shows that the proxy accepted the agent and connected it onward to server, which
  // proves it was ready before it said so.
  EXPECT_TRUE(connect_agent(listen_port, server).valid()) << "ready before agents were accepted";

  proxy.signal(SIGTERM);
  ASSERT_TRUE(proxy.wait_exit(std::chrono::seconds(5)));
  EXPECT_TRUE(proxy.exited_with(0)) << proxy.output();
  EXPECT_EQ(std::vector<std::string>{"STOPPING=1"}, notify.messages());
}

TEST_F(app_fixture, as_a_service_a_failed_start_never_reports_ready_and_exits_with_1) {
  notify_socket_t notify;
  ASSERT_TRUE(notify.ready());
  proxy_process proxy(output_path(),
                      {"--conf=" + (dir_ / "absent.xml").string(), "--use-file-log=" + (dir_ / "proxy.log").string()},
                      service_environment(notify));
  ASSERT_TRUE(proxy.wait_exit());
  EXPECT_TRUE(proxy.exited_with(1)) << proxy.output();
  // This loop also passes when no message arrived at all.
  for (const std::string& message : notify.messages()) EXPECT_NE("READY=1", message);
}
