/*
 * Checks the failure report helpers through captured_log_t, which collects the log lines written
 * while it exists. pretty_print_exception formats a message and splits it at each "because of ".
 * The first part is one line and every later cause is a line indented by two spaces.
 * VELMOD_CATCH_AND_REPORT, placed after a try block, reports whatever was caught through the same
 * path. Trace lines are written only while exception_engine::on is set.
 */
#include "kern/failure_report.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/captured_log.h"

namespace {
// Switches tracing on for the scope and back off on destruction. Unlike the other tracing guard,
// it clears nothing.
struct tracing_on {
  tracing_on() { exception_engine::on = true; }
  ~tracing_on() { exception_engine::on = false; }
};
}  // namespace

// "because of " stays at the end of the line it ends. A null fmt prints arg as it stands, and a
// null arg leaves fmt unformatted, so "%s" survives. A trailing "because of " with nothing after
// it is dropped, and an empty fmt writes no line.
TEST(pretty_print_exception, splits_causes_one_line_each) {
  struct {
    const char* fmt;
    const char* arg;
    std::vector<std::string> expected;
  } cases[] = {
      {"Open failed because of %s",
       "no file because of bad disk",
       {"Open failed because of ", "  no file because of ", "  bad disk"}},
      {nullptr, "100% done", {"100% done"}},
      {"50% of %s", nullptr, {"50% of %s"}},
      {"ends because of ", nullptr, {"ends"}},
      {"", nullptr, {}},
  };
  for (auto& c : cases) {
    captured_log_t log;
    pretty_print_exception(log_level::error, c.fmt, c.arg, nullptr);
    EXPECT_EQ(c.expected, log.messages()) << (c.fmt ? c.fmt : "(null)");
  }
}

// Without fmt and arg, a shell gives a "General error" line quoting its reason, and no shell at
// all gives the BUG line.
TEST(pretty_print_exception, texts_without_message) {
  captured_log_t log;
  BUG_exception_shell_t shell("inner");
  shell.attach("f.cpp", 1);
  pretty_print_exception(log_level::error, nullptr, nullptr, &shell);
  pretty_print_exception(log_level::error, nullptr, nullptr, nullptr);
  EXPECT_EQ((std::vector<std::string>{"General error \"inner\" detected",
                                      "BUG! pretty_print_exception() without any message"}),
            log.messages());
}

// The log captures only info and above, so the report at debug is not written. The shell's trace
// line still appears at info, as "class: reason @ file:line".
TEST(pretty_print_exception, trace_lines_at_info_even_when_report_level_is_disabled) {
  tracing_on on;
  captured_log_t log(log_level::info);
  BUG_exception_shell_t shell("why");
  shell.attach("f.cpp", 9);
  pretty_print_exception(log_level::debug, "x because of %s", shell.what(), &shell);
  EXPECT_EQ((std::vector<std::string>{"BUG_exception: why @ f.cpp:9"}), log.messages());
}

TEST(log_trace_line, with_and_without_place) {
  captured_log_t log;
  log_trace_line(log_level::info, "alone", nullptr, 0);
  log_trace_line(log_level::info, "placed", nullptr, 7);
  log_trace_line(log_level::info, "here", "a.cpp", 3);
  EXPECT_EQ((std::vector<std::string>{"alone", "placed @ UNKNOWN:7", "here @ a.cpp:3"}), log.messages());
}

// The structured exception's report is followed by a line starting "Total ". A thrown int, which
// is no exception class, is reported with a "general error" line.
TEST(report_current_exception, catch_site_convention) {
  captured_log_t log;
  try {
    THROW_D_EXCEPTION(SEH_exception, "fault");
  }
  VELMOD_CATCH_AND_REPORT(log_level::error, "Body failed")
  try {
    throw 42;
  }
  VELMOD_CATCH_AND_REPORT(log_level::error, "Body failed")
  std::vector<std::string> messages = log.messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ("Body failed because of ", messages[0]);
  EXPECT_EQ("  fault", messages[1]);
  EXPECT_EQ(0u, messages[2].find("Total ")) << messages[2];  // module list after a structured exception
  EXPECT_TRUE(log.contains("  general error\n"));
}

// The name is substituted into the format once. Percent signs in it and in the caught reason are
// printed literally, and the reason still splits at "because of ". An empty name leaves "[Layer] :
// ".
TEST(report_current_exception, arguments_and_texts_with_percent_signs_print_as_they_are) {
  struct {
    const char* name;
    const char* reason;
    std::vector<std::string> expected;
  } cases[] = {
      {"50% link", "bad %s %d", {"[Layer] 50% link: Cannot go on because of ", "  bad %s %d"}},
      {"", "why because of deeper", {"[Layer] : Cannot go on because of ", "  why because of ", "  deeper"}},
  };
  for (const auto& c : cases) {
    captured_log_t log;
    try {
      throw std::runtime_error(c.reason);
    }
    VELMOD_CATCH_AND_REPORT(log_level::error, "[Layer] %s: Cannot go on", c.name)
    EXPECT_EQ(c.expected, log.messages()) << c.name;
  }
}
