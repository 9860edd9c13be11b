/*
 * Runs the proxy binary under several sets of logging options and checks where its lines end up:
 * in the captured standard output and error, in a log file, or in both. Each case starts with no
 * logs directory and waits until the started line appears in either place. It then stops the proxy
 * with SIGTERM, expects exit code 0, and only after that checks the expected and forbidden texts.
 * A second test starts the proxy in a fresh working directory and checks that relative log names
 * are created under it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_fixture.h"

namespace fs = std::filesystem;

TEST_F(app_fixture, the_log_goes_where_the_options_send_it) {
  const fs::path log_file = dir_ / "logs" / "nested" / "proxy.log";
  // The path lies under a regular file, so no directory can be made for it; this drives the
  // "cannot be made" case.
  const fs::path blocked_log = write_file("plain-file", "") / "proxy.log";
  struct log_case {
    const char* what;
    std::vector<std::string> options;
    // Texts expected on standard error and in log_file; a text starting with "!" must be absent.
    std::vector<std::string> console;
    std::vector<std::string> file;
  };
  const std::vector<log_case> cases = {
      {"console at the default level", {}, {"is rising", started_line, "!Settings dump"}, {}},
      {"a level named in lower case", {"--verbosity=debug3"}, {"Settings dump after processing command line"}, {}},
      {"a level that does not exist",
       {"--verbosity=loud"},
       {"Bad verbosity value loud, set to INFO", started_line, "!is rising"},
       {}},
      {"a file in directories still to make",
       {"--use-file-log=" + log_file.string()},
       {"!" + std::string(started_line)},
       {"is rising", started_line}},
      {"the file and the console",
       {"--use-file-log=" + log_file.string(), "--use-console-log"},
       {"is rising", started_line},
       {"is rising", started_line}},
      {"a file that cannot be made",
       {"--use-file-log=" + blocked_log.string()},
       {"Cannot create log file because of", started_line},
       {}},
  };
  const fs::path conf = write_config({{loopback_spec(0), forward_to(1)}});
  for (const log_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case must create the nested directories again, and a log left by an earlier case must
    // not satisfy this case's checks.
    fs::remove_all(dir_ / "logs");
    std::vector<std::string> arguments{"--conf=" + conf.string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    proxy_process proxy(output_path(), arguments);
    ASSERT_TRUE(test_support::eventually([&] {
      // The two texts are searched together because some cases write the started line only to the
      // file and others only to the console; read_text gives an empty string while the file does
      // not exist.
      return (proxy.output() + read_text(log_file)).find(started_line) != std::string::npos;
    })) << proxy.output();
    proxy.signal(SIGTERM);
    ASSERT_TRUE(proxy.wait_exit());
    EXPECT_TRUE(proxy.exited_with(0));

    const auto check = [](const std::string& text, const std::vector<std::string>& expected) {
      for (const std::string& item : expected) {
        // A leading "!" turns the item into a forbidden text, so "!Settings dump" passes only when
        // "Settings dump" is nowhere in the text.
        if (item[0] == '!')
          EXPECT_EQ(std::string::npos, text.find(item.substr(1))) << item << " in:\n" << text;
        else
          EXPECT_NE(std::string::npos, text.find(item)) << item << " missing in:\n" << text;
      }
    };
    check(proxy.output(), c.console);
    // A case whose file list is empty checks nothing here, even when the file is absent.
    check(read_text(log_file), c.file);
  }
}

// A relative log name is taken from the directory the proxy starts in, whatever its spelling.
TEST_F(app_fixture, a_relative_log_name_is_found_from_the_working_directory) {
  const fs::path conf = write_config({{loopback_spec(0), forward_to(1)}});
  const fs::path work = dir_ / "work";
  // These names cover the forms with and without a leading "./", and the last two also make the
  // proxy create a subdirectory inside work.
  for (const char* name : {"./a.log", "a.log", "sub/c.log", "./sub2/d.log"}) {
    SCOPED_TRACE(name);
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path log_file = work / name;
    // The fourth argument makes the child change to work before it runs the program, so the
    // relative names are taken from there.
    proxy_process proxy(output_path(), {"--conf=" + conf.string(), std::string("--use-file-log=") + name}, {}, work);
    ASSERT_TRUE(test_support::eventually([&] { return read_text(log_file).find(started_line) != std::string::npos; }))
        << proxy.output();
    EXPECT_EQ(std::string::npos, proxy.output().find("Cannot create log file")) << proxy.output();
    proxy.signal(SIGTERM);
    ASSERT_TRUE(proxy.wait_exit());
    EXPECT_TRUE(proxy.exited_with(0));
  }
}
