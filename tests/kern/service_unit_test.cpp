/*
 * Tests the helpers that write a systemd unit file: quoting of ExecStart words, joining them into
 * a command line, which program paths can be written at all, and keeping caller texts on one line.
 * It also checks where the descriptor limit is placed. The last test installs a unit through
 * service_process_t with a recording_systemctl_t and a scratch unit directory, then lets
 * systemd-analyze verify the written file.
 */
#include "kern/service_unit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kern/command_runner.h"
#include "kern/service_process.h"
#include "support/scratch_dir.h"
#include "tests/kern/recording_systemctl.h"

namespace fs = std::filesystem;

// The cases show the rules. Plain words stay as they are. A space, quote, backslash or control
// byte wraps the word in double quotes, with quotes and backslashes backslash-escaped and controls
// written as \t, \n or \x01. A lone ";" is quoted too. "%" is always doubled, even unquoted:
// "100%" becomes "100%%". "$" is doubled only in arguments. UTF-8 bytes are kept raw.
TEST(service_unit, words_read_back_by_systemd_as_written) {
  struct case_t {
    const char* word;
    bool is_program;
    const char* escaped;
  } cases[] = {
      {"--conf=/etc/velmod/proxy.xml", false, "--conf=/etc/velmod/proxy.xml"},
      {"--conf=/srv/my files/proxy.xml", false, "\"--conf=/srv/my files/proxy.xml\""},
      {"--conf=/srv/100%/p.xml", false, "--conf=/srv/100%%/p.xml"},
      {"--conf=/srv/$HOME/${X}.xml", false, "--conf=/srv/$$HOME/$${X}.xml"},
      {"--conf=/srv/\"q\"/it's.xml", false, "\"--conf=/srv/\\\"q\\\"/it's.xml\""},
      {"--conf=C:\\conf\\p.xml", false, "\"--conf=C:\\\\conf\\\\p.xml\""},
      {"--conf=/a\tb\nc\x01", false, "\"--conf=/a\\tb\\nc\\x01\""},
      {"--conf=/caf\xc3\xa9 50%", false, "\"--conf=/caf\xc3\xa9 50%%\""},
      {";", false, "\";\""},
      // systemd substitutes variables in arguments only: a "$" in the program stays single.
      {"/opt/my $app/100%/velmod-proxy", true, "\"/opt/my $app/100%%/velmod-proxy\""},
      {"/usr/sbin/velmod-proxy", true, "/usr/sbin/velmod-proxy"},
  };
  // The input word is streamed so a failing case names itself.
  for (const case_t& c : cases) EXPECT_EQ(c.escaped, systemd_exec_word(c.word, c.is_program)) << c.word;
}

TEST(service_unit, empty_arguments_are_left_out) {
  // The empty middle argument is dropped, not written as an empty quoted word, so single spaces
  // remain.
  EXPECT_EQ("/usr/sbin/velmod-proxy --verbosity=trace3 --pool-size=2",
            systemd_exec_line("/usr/sbin/velmod-proxy", {"--verbosity=trace3", "", "--pool-size=2"}));
  EXPECT_EQ("/usr/sbin/velmod-proxy --verbosity=trace3 \"--conf=/srv/my files/p.xml\" --pool-size=2",
            systemd_exec_line("/usr/sbin/velmod-proxy",
                              {"--verbosity=trace3", "--conf=/srv/my files/p.xml", "--pool-size=2"}));
}

// A program with spaces, "%" and "$" is accepted, while any apostrophe, double quote, backslash or
// tab in its path is refused.
TEST(service_unit, programs_systemd_refuses) {
  EXPECT_TRUE(systemd_accepts_program("/opt/my dir 100% $x/velmod-proxy"));
  for (const char* program : {"/opt/it's/p", "/opt/\"q\"/p", "/opt/a\\b/p", "/opt/a\tb/p"})
    EXPECT_FALSE(systemd_accepts_program(program)) << program;
}

TEST(service_unit, texts_of_the_caller_stay_one_line_without_specifiers) {
  // The newline in the description would otherwise start a new unit line such as ExecStartPre;
  // newlines become spaces and "%" is doubled, while the second text becomes a "# " comment line.
  const std::string text = service_unit_text("Proxy 100%\nExecStartPre=/bin/evil", "Two\nlines", "/bin/true");
  EXPECT_NE(std::string::npos, text.find("# Two lines\n"));
  EXPECT_NE(std::string::npos, text.find("\nDescription=Proxy 100%% ExecStartPre=/bin/evil\n"));
  EXPECT_EQ(std::string::npos, text.find("\nExecStartPre"));
}

// Under systemd's default soft limit of 1024 an installed proxy stops accepting at about 500 agents.
TEST(service_unit, the_service_may_hold_many_descriptors) {
  const std::string text = service_unit_text("Proxy", "Proxy", "/bin/true");
  const std::size_t service = text.find("\n[Service]\n");
  // The three positions must be in order, [Service] before LimitNOFILE before [Install], so the
  // limit lands in the [Service] section.
  const std::size_t limit = text.find("\nLimitNOFILE=65536\n");
  ASSERT_NE(std::string::npos, limit) << text;
  EXPECT_LT(service, limit) << text;
  EXPECT_LT(limit, text.find("\n[Install]\n")) << text;
}

// systemd's own parser checks the unit; it finds the program only when the program word was read back right.
TEST(service_unit, systemd_accepts_the_written_unit) {
  const char* analyzer = "/usr/bin/systemd-analyze";
  // Without the analyzer the test is skipped rather than failed.
  if (::access(analyzer, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed; the unit is not verified";

  scratch_dir_t scratch("velmod-verify");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path& root = scratch.path();
  // A directory name with a space, "%" and "$" makes the program word need quoting and %-doubling
  // while its "$" stays single.
  const fs::path program_directory = root / "bin dir 100% $HOME";
  fs::create_directories(program_directory);
  fs::create_directories(root / "units");
  const fs::path program = program_directory / "velmod-proxy";
  // The program is a copy of /bin/true, so verify finds a real executable at the quoted path.
  fs::copy_file("/bin/true", program);

  scm::host_t host;
  // The unit is written under the scratch directory instead of the system unit directory.
  host.unit_directory = (root / "units").string();
  host.systemctl = std::make_shared<recording_systemctl_t>();
  base_n::service_process_t process("velmod-proxy");
  process.set_host(host);
  process.install(
      "Tarvex Corvane Proxy", "Tarvex Corvane Suite Proxy allows to cache files.",
      {program.string(), "--verbosity=trace3", "--conf=/srv/my \"files\"/it's 100% $HOME\\${X}.xml", "--pool-size=2"},
      true, true);

  // The file name is the service name passed to service_process_t plus ".service".
  const std::string unit = (root / "units" / "velmod-proxy.service").string();
  run_outcome_t outcome = program_runner_t(analyzer).run({"verify", unit});
  EXPECT_TRUE(outcome.succeeded()) << outcome.failure << outcome.output;
  // Verify must print nothing about the unit, so any warning about the file fails the test too.
  EXPECT_EQ(std::string::npos, outcome.output.find("velmod-proxy.service")) << outcome.output;
}
