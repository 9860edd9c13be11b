/*
 * Runs a separate probe program through run_probe in several modes and checks its output and how
 * it ended. The cases cover logging from static objects around main, a single fault report on a
 * processor fault (with or without a log file, and on a named thread), ending by SIGALRM when the
 * report's log write hangs, and reopening of closed standard descriptors. The two constants below
 * skip the cases that the address or thread sanitizer would take over.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kern/probe_process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* fault_report = "[Thread] Processor fault, the process ends: exception 0000000b ";

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // The search resumes one character past each hit, so overlapping occurrences are counted too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class probe_fixture : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so pattern names the created directory; TearDown
    // deletes it together with every log written there.
    std::string pattern = (fs::temp_directory_path() / "velmod-probe-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// The address sanitizer takes the fault signals for its own report.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizer_owns_faults = true;
#else
constexpr bool sanitizer_owns_faults = false;
#endif

// The thread sanitizer ends the process at the first allocation in a signal handler, before a log line is written.
#if defined(__SANITIZE_THREAD__)
constexpr bool handler_cannot_log = true;
#else
constexpr bool handler_cannot_log = false;
#endif

}  // namespace

TEST(base_runtime, statics_of_other_files_log_while_built_and_destroyed) {
  probe_result result = run_probe({"static"});
  EXPECT_TRUE(result.exited_with(0)) << result.output;
  size_t built = result.output.find("noname [Probe] static object built");
  size_t main_runs = result.output.find("[Probe] main runs");
  size_t destroyed = result.output.find("[Probe] static object destroyed");
  EXPECT_NE(std::string::npos, built) << result.output;
  // The built line must come before "main runs" and the destroyed line after it, which places
  // construction and destruction on either side of main.
  EXPECT_LT(built, main_runs);
  EXPECT_LT(main_runs, destroyed);
  EXPECT_NE(std::string::npos, destroyed) << result.output;
}

TEST_F(probe_fixture, processor_fault_is_reported_once_on_standard_error_and_once_in_the_log_file) {
  if (sanitizer_owns_faults) GTEST_SKIP() << "the sanitizer reports faults itself";
  struct {
    const char* mode;
    bool log_file;
    const char* thread_name;
  } cases[] = {
      {"fault", false, "noname"},
      {"fault-chained", true, "noname"},
      {"fault-on-thread", true, "probe"},
      {"overflow-on-thread", true, "probe"},
  };
  for (const auto& c : cases) {
    if (c.log_file && handler_cannot_log) continue;
    SCOPED_TRACE(c.mode);
    fs::path log = dir_ / (std::string(c.mode) + ".log");
    probe_result result = run_probe({c.mode, log.string()});
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.killed_by(SIGSEGV)) << result.status;
    // Exactly one report in the captured output; a second copy would mean the report was printed
    // twice.
    EXPECT_EQ(1u, count_of(result.output, fault_report)) << result.output;
    size_t report = result.output.find(fault_report);
    // The register dump and code bytes are searched for only after the report's start.
    EXPECT_NE(std::string::npos, result.output.find(" RIP=", report));
    EXPECT_NE(std::string::npos, result.output.find(" code=[", report));
    if (!c.log_file) continue;
    std::string logged = read_whole_file(log);
    EXPECT_EQ(1u, count_of(logged, fault_report)) << logged;
    std::string name_field = c.thread_name;
    // The thread name is padded with spaces to at least 6 characters: "probe" becomes "probe " and
    // "noname" stays as it is.
    name_field.resize(std::max<size_t>(6, name_field.size()), ' ');
    EXPECT_NE(std::string::npos, logged.find("] " + name_field + " " + fault_report)) << logged;
  }
}

TEST(base_runtime, fault_report_ends_the_process_while_the_log_hangs_and_the_alarm_is_blocked) {
  if (sanitizer_owns_faults || handler_cannot_log) GTEST_SKIP() << "the sanitizer takes over the fault or its report";
  probe_result result = run_probe({"fault-stuck-log"});
  EXPECT_FALSE(result.timed_out) << result.output;
  // The probe must die by SIGALRM after printing the report once, instead of hanging until
  // run_probe gives up.
  EXPECT_TRUE(result.killed_by(SIGALRM)) << result.status;
  EXPECT_EQ(1u, count_of(result.output, fault_report)) << result.output;
}

TEST_F(probe_fixture, closed_standard_descriptors_are_opened_on_dev_null) {
  const std::vector<int> cases[] = {{0, 1, 2}, {2}, {1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE(testing::PrintToString(closed));
    fs::path file = dir_ / "opened-later";
    fs::remove(file);
    std::vector<std::string> arguments{"descriptors", file.string()};
    for (int fd : closed) arguments.push_back(std::to_string(fd));
    // The closed descriptors are passed both to run_probe and to the probe itself; the file the
    // probe opens afterwards must stay empty, or a log line went to a descriptor reused for it.
    probe_result result = run_probe(arguments, closed);
    EXPECT_TRUE(result.exited_with(0)) << result.status;
    EXPECT_EQ("", read_whole_file(file)) << "a log line landed in a file opened afterwards";
  }
}
