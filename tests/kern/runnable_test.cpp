#include "kern/runnable.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "kern/base_runtime.h"
#include "support/captured_log.h"

TEST(runnable, named_thread_logs_under_its_name_and_survives_a_failing_body) {
  captured_log_t log;
  auto body = kern_n::make_named_thread_body([] { LOG_INFO("hello from the pool"); }, "thr:1");
  auto failing = kern_n::make_named_thread_body([] { throw std::runtime_error("boom"); }, "thr:2");
  EXPECT_EQ(body.seqid + 1, failing.seqid);
  unsigned registered = base_runtime::registered_runnable_count();
  std::thread(body).join();
  std::thread(failing).join();
  // The threads' copies are gone; the originals are still registered.
  EXPECT_EQ(registered, base_runtime::registered_runnable_count());
  LOG_INFO("from the test thread");

  std::vector<std::string> lines = log.lines();
  auto find = [&](const std::string& needle) {
    for (const std::string& line : lines)
      if (line.find(needle) != std::string::npos) return line;
    return std::string();
  };
  EXPECT_NE(std::string::npos, find("hello from the pool").find("] thr:1  hello"));
  EXPECT_NE(std::string::npos, find("[thr:1] Started thread").find(", seqid " + std::to_string(body.seqid)));
  EXPECT_NE("", find("[thr:1] Completed thread"));
  EXPECT_NE(std::string::npos, find("[Thread] Thread procedure failed because of").find(" ERR ["));
  EXPECT_NE(std::string::npos, find("  boom").find("] thr:2  "));
  EXPECT_NE("", find("[thr:2] Completed thread"));
  EXPECT_NE(std::string::npos, find("from the test thread").find("] noname from"));
}

TEST(runnable, start_lines_only_at_debug3) {
  captured_log_t log(log_level::info);
  auto body = kern_n::make_named_thread_body([] {}, "thr:0");
  std::thread(body).join();
  EXPECT_EQ("", log.contents());
}

namespace {

struct probe_result {
  int status;
  std::string output;
};

// Runs the probe program with its standard error captured.
probe_result run_probe(const char* argument) {
  std::string command = std::string(KERN_PROBE_PATH) + " " + argument + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  probe_result result{-1, ""};
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) result.output.append(buffer.data(), n);
  result.status = pclose(pipe);
  return result;
}

}  // namespace

TEST(base_runtime, statics_of_other_files_log_while_built_and_destroyed) {
  probe_result result = run_probe("static");
  EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.output;
  size_t built = result.output.find("noname [Probe] static object built");
  size_t main_runs = result.output.find("[Probe] main runs");
  size_t destroyed = result.output.find("[Probe] static object destroyed");
  EXPECT_NE(std::string::npos, built) << result.output;
  EXPECT_LT(built, main_runs);
  EXPECT_LT(main_runs, destroyed);
  EXPECT_NE(std::string::npos, destroyed) << result.output;
}

TEST(base_runtime, null_dereference_writes_the_fault_report_and_ends_the_process) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reports faults itself";
#endif
  probe_result result = run_probe("fault");
  EXPECT_TRUE(WIFSIGNALED(result.status) || (WIFEXITED(result.status) && WEXITSTATUS(result.status) != 0));
  size_t report = result.output.find("[Thread] Processor fault, the process ends: exception 0000000b (1) @ ");
  ASSERT_NE(std::string::npos, report) << result.output;
  EXPECT_NE(std::string::npos, result.output.find(" RIP=", report));
  EXPECT_NE(std::string::npos, result.output.find(" code=[", report));
}
