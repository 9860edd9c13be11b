/*
 * Tests the startup log pieces: the quoted command line, the system lines built from a filled
 * system_figures_t and the account text. It then checks the whole nine-message startup log on the
 * running machine, as captured by captured_log_t.
 */
#include "kern/startup_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "kern/process_account.h"
#include "kern/system_figures.h"
#include "kern/text.h"
#include "support/captured_log.h"

// Only blanks, control bytes and high bytes cause quoting; an embedded pair of double quotes
// leaves the word unquoted and unescaped.
TEST(startup_log, command_line_quotes_only_arguments_with_blanks_controls_or_high_bytes) {
  std::string words[] = {"/opt/velmod proxy/velmod-proxy",
                         "--verbosity=trace3",
                         "--conf=\"q\".xml",
                         "caf\xc3\xa9",
                         "tab\there",
                         "--pool-size=2"};
  char* argv[6];
  // argv points into words, so the strings must outlive every call below.
  for (int i = 0; i < 6; ++i) argv[i] = words[i].data();
  EXPECT_EQ(
      "\"/opt/velmod proxy/velmod-proxy\" --verbosity=trace3 --conf=\"q\".xml \"caf\xc3\xa9\" \"tab\there\" "
      "--pool-size=2",
      command_line_text(6, argv));
  // With argc 0 the result is empty and argv is not read.
  EXPECT_EQ("", command_line_text(0, argv));
}

TEST(startup_log, system_lines_from_figures) {
  system_figures_t figures;
  figures.has_uptime = true;
  // 90061 seconds is 86400 plus 3661, so one day and 01:01:01, written "01-01:01:01".
  figures.uptime_seconds = 90061;
  figures.has_performance = true;
  figures.processes = 123;
  figures.threads = 456;
  figures.handles = 7890;
  // 3072 MiB plus 1023 KiB still shows as 3072MB, so the partial megabyte is dropped; the expected
  // 75% matches (8192-2048)/8192.
  figures.committed_kib = 3 * 1024 * 1024 + 1023;
  figures.commit_limit_kib = 12 * 1024 * 1024;
  figures.memory_total_kib = 8 * 1024 * 1024;
  figures.memory_available_kib = 2 * 1024 * 1024;
  figures.cache_kib = 1024 * 1024;
  figures.kernel_kib = 300 * 1024;
  figures.kernel_reclaimable_kib = 200 * 1024;
  figures.kernel_unreclaimable_kib = 100 * 1024;
  EXPECT_EQ((std::vector<std::string>{
                "[Windows] System uptime is 01-01:01:01",
                "[Windows] Now there are 123 processes and 456 threads using 7890 handles",
                "[Windows] Commited memory: 3072MB total, 12288MB maximum",
                "[Windows] Physical memory: 8192MB total, 2048MB available, 1024MB cache, 75% in use",
                "[Windows] Kernel memory: 300MB total, 200MB paged, 100MB non-paged",
            }),
            system_info_lines(figures));

  // 3725 seconds is 01:02:05; under a day there is no day prefix, and without performance figures
  // only the uptime line remains.
  figures.uptime_seconds = 3725;
  figures.has_performance = false;
  EXPECT_EQ(std::vector<std::string>{"[Windows] System uptime is 01:02:05"}, system_info_lines(figures));
  figures.has_uptime = false;
  // Without uptime and performance figures there are no lines at all.
  EXPECT_TRUE(system_info_lines(figures).empty());
}

TEST(startup_log, account_text_names_user_and_group_or_their_numbers) {
  EXPECT_EQ("root:root", account_text(0, 0));
  // Ids with no user or group entry fall back to their numbers.
  EXPECT_EQ("3999999999:3999999998", account_text(3999999999u, 3999999998u));
}

// The figures of the running machine vary, so the five system lines are checked only by their
// shape.
TEST(startup_log, lines_on_this_machine) {
  windows_info_t info;
  identify_windows(info);
  std::string words[] = {"/opt/velmod proxy/velmod-proxy", "--verbosity=trace3", "--conf=/tmp/a b.xml"};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data()};
  captured_log_t log;
  log_startup_info(info, 3, argv);

  const std::vector<std::string> messages = log.messages();
  // Nine is three fixed lines, five system lines and the command line, so both figure groups must
  // be available here.
  ASSERT_EQ(9u, messages.size()) << log.contents();
  EXPECT_EQ(string_printf("Running at \"%s\" computer under \"%s\" operating system", get_computer_name().c_str(),
                          info.display_name),
            messages[0]);
  EXPECT_EQ("Running under \"" + process_account_text() + "\" account", messages[1]);
  EXPECT_EQ("[Linux] Use POSIX semantics to access filesystem", messages[2]);
  const char* patterns[] = {
      R"(\[Windows\] System uptime is (\d\d-)?\d\d:\d\d:\d\d)",
      R"(\[Windows\] Now there are [1-9]\d* processes and [1-9]\d* threads using [1-9]\d* handles)",
      R"(\[Windows\] Commited memory: \d+MB total, [1-9]\d*MB maximum)",
      R"(\[Windows\] Physical memory: [1-9]\d*MB total, \d+MB available, \d+MB cache, \d{1,3}% in use)",
      R"(\[Windows\] Kernel memory: \d+MB total, \d+MB paged, \d+MB non-paged)",
  };
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(std::regex_match(messages[3 + i], std::regex(patterns[i]))) << messages[3 + i];
  // The command line comes last; the third word is quoted because of its space.
  EXPECT_EQ("Using command line: \"/opt/velmod proxy/velmod-proxy\" --verbosity=trace3 \"--conf=/tmp/a b.xml\"",
            messages[8]);
}
