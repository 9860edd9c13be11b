/*
 * Tests the service process wrapper twice: as a forked probe program started the way systemd
 * starts a service, and in-process as a console program. service_child_t forks and execs the probe
 * with INVOCATION_ID and NOTIFY_SOCKET set and its standard output on a pipe. The test can then
 * wait for a named output line, send SIGTERM and reap the exit status, and afterwards read what
 * notify_socket_t received. The console tests call go directly: the body runs on the calling
 * thread, handler registration throws, status reports fail and body exceptions pass out of go. The
 * last test checks which INVOCATION_ID values make running_as_service true.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kern/exception.h"
#include "kern/service_process.h"
#include "kern/win_symbol.h"
#include "support/eventually.h"
#include "support/notify_socket.h"

namespace {

// The probe started as systemd starts a service: INVOCATION_ID set, NOTIFY_SOCKET naming our socket.
class service_child_t {
 public:
  // When pipe2 fails no child is forked and both members stay -1, so the destructor has nothing to
  // close or kill.
  service_child_t(const std::string& notify_path, const char* mode) {
    int output[2];
    // Both pipe ends close on exec, but the copy that dup2 places on descriptor 1 does not inherit
    // close-on-exec, so only stdout reaches the probe.
    if (::pipe2(output, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // The environment is changed only in the child; _exit with 127 reports a failed execl without
    // running the forked test process's exit handlers.
    if (pid_ == 0) {
      ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
      ::setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
      ::dup2(output[1], 1);
      ::execl(SERVICE_PROBE_PATH, SERVICE_PROBE_PATH, mode, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(output[1]);
    // The parent's write end was just closed, so read returns 0 once the probe's stdout closes
    // instead of waiting on the parent's own copy.
    output_ = output[0];
  }
  // Kills and reaps a probe that wait_for_exit did not reap, so a failed assertion leaves no
  // running child or zombie behind.
  ~service_child_t() {
    if (output_ != -1) ::close(output_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads the probe's output until it holds word; false when the probe ends or stays silent too long.
  bool wait_for_line(const std::string& word) {
    // One deadline covers the whole wait, however many partial reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + test_support::generous;
    // text_ keeps everything read so far, so a line that arrived in an earlier call still counts;
    // the match is the word at the end of a line.
    while (text_.find(word + "\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{output_, POLLIN, 0};
      // poll returns 0 on timeout and a negative value on error, and both end the wait with false.
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[256];
      ssize_t n = ::read(output_, buffer, sizeof buffer);
      // A zero read is end of file: the probe closed its output without printing the word.
      if (n <= 0) return false;
      text_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  void terminate() { ::kill(pid_, SIGTERM); }

  // The exit status, or -1 when the probe does not end in time (it is killed then).
  int wait_for_exit() {
    int status = -1;
    // waitpid with WNOHANG is polled until it returns the child's pid; otherwise status stays -1.
    bool ended = test_support::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    // Marks the child as reaped so the destructor does not signal a pid that may have been reused.
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string text_;
  bool reaped_ = false;
};

// A probe without sd_notify from libsystemd.so.0 is expected to report nothing, so the test uses
// this check to choose what to expect.
bool notify_library_present() {
  win_symbol<int(int, const char*)> sd_notify("libsystemd.so.0", "sd_notify");
  return sd_notify.available();
}

}  // namespace

// A stop request reaches the body whether it arrives once the handler is registered or before; systemd hears
// "STOPPING=1" once, and never "READY=1" after it.
TEST(service_mode, reports_ready_and_stops_cleanly_on_sigterm) {
  using messages_t = std::vector<std::string>;
  const messages_t ready_then_stopping{"READY=1", "STOPPING=1"};
  const messages_t stopping{"STOPPING=1"};
  struct case_t {
    const char* mode;
    // The probe output line after which SIGTERM is sent.
    const char* signal_after;
    // Before the handler exists, the stop may overtake the body's report of running.
    std::vector<messages_t> expected;
  } cases[] = {{"now", "running", {ready_then_stopping}}, {"late", "body", {ready_then_stopping, stopping}}};
  // Each case gets a fresh notify socket and probe, so messages never mix between cases.
  for (const case_t& c : cases) {
    notify_socket_t notify;
    ASSERT_TRUE(notify.ready());
    service_child_t child(notify.path(), c.mode);
    ASSERT_TRUE(child.wait_for_line(c.signal_after)) << c.mode;
    child.terminate();
    int status = child.wait_for_exit();
    // The status -1 from a timed-out wait fails WIFEXITED, because its low seven bits are not
    // zero.
    ASSERT_TRUE(WIFEXITED(status)) << c.mode << ": status " << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << c.mode;

    std::vector<std::string> messages = notify.messages();
    if (!notify_library_present()) {
      EXPECT_TRUE(messages.empty()) << "without libsystemd.so.0 nothing is reported";
      continue;
    }
    // Contains passes when the received sequence equals one of the expected sequences; in "late"
    // mode either both messages or only STOPPING=1 are allowed.
    EXPECT_THAT(c.expected, testing::Contains(messages)) << c.mode;
  }
}

TEST(service_mode, a_console_program_runs_the_body_on_the_calling_thread_and_reports_nothing) {
  // No service control dispatcher runs in this test process, so go runs the body as a console
  // program.
  base_n::service_process_t process("velmod-probe");
  std::thread::id body_thread;
  // Both flags start true, so each ends false only when the body's call really failed.
  bool registered = true;
  bool reported = true;
  std::string failure;
  int result = process.go(
      [&](uint32_t argc, char** argv) {
        EXPECT_EQ(2u, argc);
        EXPECT_STREQ("--x", argv[1]);
        body_thread = std::this_thread::get_id();
        try {
          process.register_handler([](uint32_t) {});
        } catch (const service_process_exception_shell_t& e) {
          registered = false;
          failure = e.what();
        }
        reported = process.set_status(service_state::running);
      },
      2, std::vector<char*>{const_cast<char*>("probe"), const_cast<char*>("--x")}.data());
  // go returns 0 once the body returns normally.
  EXPECT_EQ(0, result);
  EXPECT_EQ(std::this_thread::get_id(), body_thread);
  EXPECT_FALSE(registered);
  EXPECT_EQ("cannot register service [velmod-probe] handler because of the service control dispatcher is not running",
            failure);
  EXPECT_FALSE(reported);
}

// The body's exception leaves go with its own type, not one wrapped by the service code.
TEST(service_mode, exceptions_of_a_console_body_pass_through) {
  base_n::service_process_t process("velmod-probe");
  EXPECT_THROW(process.go([](uint32_t, char**) { throw std::runtime_error("body failed"); }, 0, nullptr),
               std::runtime_error);
}

// The variable is saved and restored so later tests see the original environment; kept holds a
// copy because setenv and unsetenv may invalidate the pointer getenv returned.
TEST(service_mode, only_a_process_started_by_systemd_runs_as_a_service) {
  const char* saved = std::getenv("INVOCATION_ID");
  const std::string kept = saved ? saved : "";
  ::unsetenv("INVOCATION_ID");
  EXPECT_FALSE(base_n::running_as_service());
  ::setenv("INVOCATION_ID", "", 1);
  // A variable that is set but empty counts the same as an unset one.
  EXPECT_FALSE(base_n::running_as_service());
  ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
  EXPECT_TRUE(base_n::running_as_service());
  if (saved)
    ::setenv("INVOCATION_ID", kept.c_str(), 1);
  else
    ::unsetenv("INVOCATION_ID");
}
