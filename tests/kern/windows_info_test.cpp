/*
 * Tests how identify_windows fills a windows_info_t from os_facts_t, which holds os-release text
 * and the kernel name, release and machine as uname reports them. The display name is the
 * PRETTY_NAME (or NAME) value, an architecture label, and the kernel name and release in
 * parentheses, cut to 255 characters. The word varies with the machine. The process-wide
 * windows_info record must match what identify_windows makes from read_os_facts.
 */
#include "kern/windows_info.h"

#include <gtest/gtest.h>

#include <string>

TEST(windows_info, identifies_the_system_from_os_release_and_uname) {
  struct case_t {
    os_facts_t facts;
    uint32_t word;
    const char* display_name;
    const char* architecture;
  } cases[] = {
      {{"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Linux", "6.1.0-18-amd64",
        "x86_64"},
       0x02230A00,
       "Debian GNU/Linux 12 (bookworm) x64 (Linux 6.1.0-18-amd64)",
       "x64"},
      // Without PRETTY_NAME the NAME stands in; single quotes are taken literally.
      {{"  NAME='Alpine \\Linux'\n", "Linux", "6.6.1", "aarch64"},
       0x02030A00,
       "Alpine \\Linux aarch64 (Linux 6.6.1)",
       "aarch64"},
      {{"PRETTY_NAME=\"A \\\"quoted\\\" \\\\ name\"", "Linux", "5.10.0", "i686"},
       0x02030A00,
       "A \"quoted\" \\ name x86 (Linux 5.10.0)",
       "x86"},
      {{"", "Linux", "5.10.0", "ia64"}, 0x02130A00, "Linux IA64 (Linux 5.10.0)", "IA64"},
      {{"", "", "", ""}, 0x02030A00, "Linux x86", "x86"},
  };
  // Double-quoted values undo backslash escapes and single-quoted ones are literal. x86_64 shows
  // as x64, i686 as x86, ia64 as IA64, and aarch64 unchanged. With no facts at all the result
  // falls back to "Linux x86".
  for (const case_t& c : cases) {
    windows_info_t info;
    identify_windows(info, c.facts);
    EXPECT_EQ(c.word, info.word) << c.display_name;
    EXPECT_STREQ(c.display_name, info.display_name);
    EXPECT_STREQ(c.architecture, info.architecture);
    EXPECT_TRUE(is_nt_family(info.word)) << c.display_name;
    EXPECT_FALSE(is_nt_older_than_2000(info.word)) << c.display_name;
  }
}

TEST(windows_info, a_long_system_name_is_cut_to_the_field) {
  windows_info_t info;
  // A 400-character PRETTY_NAME plus the suffix overflows the field, which keeps exactly 255
  // characters.
  identify_windows(info, {"PRETTY_NAME=" + std::string(400, 'n'), "Linux", "6.1.0", "x86_64"});
  EXPECT_EQ(255u, std::string(info.display_name).size());
}

TEST(windows_info, the_word_tests_keep_their_meaning) {
  EXPECT_TRUE(is_nt_family(0x02230807));  // 7 Professional x64
  EXPECT_FALSE(is_nt_older_than_2000(0x02230807));
  EXPECT_TRUE(is_nt_older_than_2000(0x02030200));  // NT 4
  EXPECT_FALSE(is_nt_family(0x02020200));          // 98
}

TEST(windows_info, the_process_record_describes_this_machine) {
  windows_info_t expected;
  identify_windows(expected, read_os_facts());
  EXPECT_EQ(expected.word, windows_info.word);
  EXPECT_STREQ(expected.display_name, windows_info.display_name);
  EXPECT_TRUE(is_nt_family(windows_info.word));
  EXPECT_NE(std::string(), windows_info.display_name);
}
