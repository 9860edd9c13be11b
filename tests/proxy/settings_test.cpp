/*
 * Checks how the proxy's command line becomes either filled settings or an exit code, what the
 * usage text lists, and how default and absolute paths are formed. Each command-line case builds a
 * fresh argv, parser and log capture. It then either compares a one-line summary of the settings
 * or checks that only usage, or exactly one error line, came out. Default paths are checked
 * against the executable's own directory. The install case checks the argument list written for
 * the service, with relative paths made absolute against the current directory.
 */
#include "proxy/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "io/log_capture.h"
#include "proxy/default_paths.h"

namespace {

// argv as main gets it, the program name first.
struct command_line {
  // The program name comes first, so argc counts it: an empty argument list gives argc 1.
  explicit command_line(const std::vector<std::string>& arguments) : words{"velmod-proxy"} {
    words.insert(words.end(), arguments.begin(), arguments.end());
    // Pointers are taken only after every word is in place, because inserting into words may move
    // the strings and leave earlier data() pointers dangling. For the same reason an object must
    // not be copied, and words must not change after construction.
    for (std::string& word : words) pointers.push_back(word.data());
    // argv[argc] is a null pointer, as main receives it.
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return pointers.data(); }

  std::vector<std::string> words;
  std::vector<char*> pointers;
};

// The settings in one line, the default configuration path written as "D".
std::string summary(const settings_t& s) {
  // The default path depends on where the test binary sits, so it is shown as "D" to keep the
  // expected strings fixed. Any other path, such as "/etc/p.xml", is printed as given.
  const std::string default_path = tarvex::get_default_cfg_path();
  auto path = [&](const std::string& p) { return p == default_path ? std::string("D") : p; };
  std::ostringstream out;
  out << "verbosity=" << s.verbosity << " rotate=" << s.rotate << " file=" << s.use_file_log << " conf=" << path(s.conf)
      << " cfg=" << path(s.cfg) << " pool=" << s.pool_size << " control=" << s.control << " trace=" << s.trace
      << " console=" << s.use_console_log << " help=" << s.help;
  return out.str();
}

// Marks a case that must not end the program; value_or turns an empty optional into this value so
// that both outcomes compare as one int.
constexpr int runs = -1;
// Settings left untouched: trace3 verbosity, 10,10m rotation, no log file, default paths, a pool
// of 2, control 0 and every switch off.
const std::string defaults =
    "verbosity=trace3 rotate=10,10m file= conf=D cfg=D pool=2 control=0 trace=0 console=0 help=0";
const std::string positional = "positional options(options without -- prefix) aren`t allowed";

struct command_line_case {
  std::vector<std::string> arguments;
  // The exit code when the command line ends the program, else runs.
  int exit_code;
  // The settings summary when the program runs, else the end of the CRIT line (empty after help).
  std::string expected;
};

}  // namespace

TEST(command_line, fills_the_settings_or_ends_the_program_with_its_exit_code) {
  // The bounds of pool-size are inclusive: 1 and 256 pass, while 0 and 257 fail. 4294967298 is
  // 2^32 + 2, so a value cut to 32 bits would pass as 2; the case shows it is rejected instead. A
  // sign, even "+", is refused. A "-1" written after a separate "--pool-size" is taken as its
  // argument, not as an option. Control becomes 1 for install, 2 for uninstall, and stays 0
  // otherwise.
  const std::vector<command_line_case> cases = {
      {{}, runs, defaults},
      {{"--verbosity=debug3", "--rotate", "5,1m", "--use-file-log=/var/log/p.log", "--conf", "/etc/p.xml",
        "--pool-size=8", "--control=install", "--trace", "--use-console-log"},
       runs,
       "verbosity=debug3 rotate=5,1m file=/var/log/p.log conf=/etc/p.xml cfg=D pool=8 control=1 trace=1 console=1 "
       "help=0"},
      // The older name fills conf; cfg always ends as the default path.
      {{"--cfg=/old.xml"},
       runs,
       "verbosity=trace3 rotate=10,10m file= conf=/old.xml cfg=D pool=2 control=0 trace=0 console=0 help=0"},
      {{"--conf=/new.xml", "--cfg=/old.xml"},
       runs,
       "verbosity=trace3 rotate=10,10m file= conf=/new.xml cfg=D pool=2 control=0 trace=0 console=0 help=0"},
      {{"--control=uninstall"},
       runs,
       "verbosity=trace3 rotate=10,10m file= conf=D cfg=D pool=2 control=2 trace=0 console=0 help=0"},
      // Control words are exact; an unknown one runs.
      {{"--control=Install"}, runs, defaults},
      {{"--control=stop"}, runs, defaults},
      {{"--pool-size=1"},
       runs,
       "verbosity=trace3 rotate=10,10m file= conf=D cfg=D pool=1 control=0 trace=0 console=0 help=0"},
      {{"--pool-size", "256"},
       runs,
       "verbosity=trace3 rotate=10,10m file= conf=D cfg=D pool=256 control=0 trace=0 console=0 help=0"},
      {{"--pool-size=0"},
       1,
       "the argument ('0') for option '--pool-size' is invalid: a number from 1 to 256 is required"},
      {{"--pool-size=257"},
       1,
       "the argument ('257') for option '--pool-size' is invalid: a number from 1 to 256 is required"},
      {{"--pool-size=-1"},
       1,
       "the argument ('-1') for option '--pool-size' is invalid: a number from 1 to 256 is required"},
      {{"--pool-size", "-1"},
       1,
       "the argument ('-1') for option '--pool-size' is invalid: a number from 1 to 256 is required"},
      {{"--pool-size=4294967298"},
       1,
       "the argument ('4294967298') for option '--pool-size' is invalid: a number from 1 to 256 is required"},
      {{"--pool-size=+8"},
       1,
       "the argument ('+8') for option '--pool-size' is invalid: a number from 1 to 256 is required"},
      {{"--pool-size"}, 1, "the required argument for option '--pool-size' is missing"},
      {{"velmod-proxy.xml"}, 1, positional},
      {{"--trace", "run"}, 1, positional},
      {{"--unknown"}, 1, "unrecognised option '--unknown'"},
      {{"--help"}, 1, ""},
      // The parse error wins over help.
      {{"--help", "--unknown"}, 1, "unrecognised option '--unknown'"},
  };
  for (const command_line_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // Each case gets its own capture, settings and parser, so no log line or parsed value leaks
    // from one case into the next.
    log_capture_t log;
    settings_t target;
    command_line_parser_t parser(&target);
    command_line line(c.arguments);
    std::ostringstream usage;
    // An empty optional means the program goes on with target filled. A value is the exit code,
    // which is 1 for both help and errors in these cases.
    const std::optional<int> exit_code = parse_or_exit_code(parser, line.argc(), line.argv(), usage);
    EXPECT_EQ(c.exit_code, exit_code.value_or(runs));
    if (!exit_code) {
      EXPECT_EQ(c.expected, summary(target));
    } else if (c.expected.empty()) {
      EXPECT_NE(std::string::npos, usage.str().find("Usage: velmod-proxy [switches]"));
      EXPECT_TRUE(log.lines().empty());
    } else {
      // After an error, no usage is printed and exactly one log line ends with the fixed prefix
      // followed by the parser's message.
      EXPECT_TRUE(usage.str().empty());
      ASSERT_EQ(1u, log.lines().size());
      EXPECT_TRUE(log_capture_t::ends_with(log.lines()[0], "Error on parse command line: " + c.expected))
          << log.lines()[0];
    }
  }
}

TEST(command_line, usage_lists_every_option_with_its_default_and_the_deprecation_of_cfg) {
  settings_t target;
  command_line_parser_t parser(&target);
  std::ostringstream usage;
  parser.print_usage(usage);
  const std::string text = usage.str();
  // Position 0 holds the leading newline, so this also checks that nothing comes before the
  // header.
  EXPECT_EQ(0u, text.find("\nUsage: velmod-proxy [switches]\nAllowed options:\n")) << text;
  EXPECT_EQ('\n', text.back());
  std::size_t at = 0;
  for (const std::string option :
       {"--help", "--control arg (=run)", "--conf arg", "--cfg arg", "--pool-size arg (=2)", "--trace",
        "--use-console-log", "--use-file-log arg", "--rotate arg (=10,10m)", "--verbosity arg (=trace3)"}) {
    // Each search starts where the previous option was found, so the list checks order as well as
    // presence. Stopping at the first miss avoids one failure for every option after it.
    at = text.find(option, at);
    EXPECT_NE(std::string::npos, at) << option << " missing or out of order in\n" << text;
    if (at == std::string::npos) break;
  }
  EXPECT_NE(std::string::npos, text.find("Deprecated. Please use the --conf option."));
  // The control option describes install and uninstall as systemd service actions, and no Windows
  // text appears anywhere.
  EXPECT_NE(std::string::npos, text.find("install -- install systemd service")) << text;
  EXPECT_NE(std::string::npos, text.find("uninstall -- uninstall systemd service")) << text;
  EXPECT_EQ(std::string::npos, text.find("Windows")) << text;
  // The library wraps long descriptions, a long path included, so the path is looked for without the wrapping.
  auto unwrapped = [](std::string t) {
    // Spaces and newlines are removed from both sides, so a path broken across lines still
    // matches, as long as the path itself has no spaces.
    t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == ' ' || c == '\n'; }), t.end());
    return t;
  };
  EXPECT_NE(std::string::npos, unwrapped(text).find(unwrapped(tarvex::get_default_cfg_path())));
}

TEST(default_paths, sit_beside_the_executable) {
  // wrk_dir_of keeps everything up to and including the last slash; a name with no slash, or an
  // empty one, gives "./".
  EXPECT_EQ("/opt/velmod/bin/", tarvex::wrk_dir_of("/opt/velmod/bin/velmod-proxy"));
  EXPECT_EQ("/", tarvex::wrk_dir_of("/velmod-proxy"));
  EXPECT_EQ("./", tarvex::wrk_dir_of("velmod-proxy"));
  EXPECT_EQ("./", tarvex::wrk_dir_of(""));

  // The running executable's directory is absolute and ends with a slash, so file names are
  // appended without a separator.
  const std::string directory = tarvex::get_default_wrk_dir();
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ('/', directory.front());
  EXPECT_EQ('/', directory.back());
  EXPECT_EQ(directory + "velmod-proxy.xml", tarvex::get_default_cfg_path());
  EXPECT_EQ(directory + "velmod-proxy.log", tarvex::get_default_log_path());
}

TEST(default_paths, an_absolute_path_of_any_spelling_is_plain) {
  const std::string here = std::filesystem::current_path().string();
  // "." and ".." parts are folded, as "/var/x/../cache" gives "/var/cache". A trailing slash is
  // dropped except for the root, a relative path is joined to the current directory, and an empty
  // path stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/", "/"},
      {"/var/cache/", "/var/cache"},
      {"/var/./cache/.", "/var/cache"},
      {"/var/x/../cache", "/var/cache"},
      {"cache", here + "/cache"},
      {"./cache", here + "/cache"},
      {"a/../cache/", here + "/cache"},
      {"my.xml", here + "/my.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, tarvex::absolute_path_of(c.first)) << c.first;
}

// systemd runs the service from "/": relative paths given at install are written whole, the rest as given.
TEST(command_line, an_install_names_the_configuration_and_the_log_file_by_absolute_paths) {
  const std::string here = std::filesystem::current_path().string();
  settings_t target;
  command_line_parser_t parser(&target);
  // "logs/../p.log" is relative, so it should come out folded and joined to the current directory
  // as <cwd>/p.log.
  command_line line({"--control=install", "--conf=my.xml", "--use-file-log=logs/../p.log", "--rotate=3,1m"});
  parser.parse(line.argc(), line.argv());
  // The five entries come in this order: verbosity, conf, pool size, file log and rotation.
  // Control and trace are not among them.
  EXPECT_EQ((std::vector<std::string>{"--verbosity=trace3", "--conf=" + here + "/my.xml", "--pool-size=2",
                                      "--use-file-log=" + here + "/p.log", "--rotate=3,1m"}),
            installed_arguments(target));

  settings_t plain;
  command_line_parser_t default_parser(&plain);
  command_line bare({"--control=install"});
  default_parser.parse(bare.argc(), bare.argv());
  // With nothing given, conf, the file log and rotation become empty strings rather than defaults,
  // while verbosity and pool size still carry their defaults.
  EXPECT_EQ((std::vector<std::string>{"--verbosity=trace3", "", "--pool-size=2", "", ""}), installed_arguments(plain));
}
