/*
 * Checks rotated_name and file_logger_t. It covers parsing of rotation texts such as "3z,1k",
 * opening and appending to the log, rotation into numbered files (gzip-compressed ".dz" files or
 * plain ones), the notices written at each rotation, and thread safety behind chain_logger_t. Each
 * fixture test runs in a fresh directory made by mkdtemp and removed afterwards. The helpers read
 * files back, decompress them with the external gzip command, and reduce each line to its message
 * through captured_log_t::message_of, so that expectations compare message text only.
 */
#include "kern/file_logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kern/chain_logger.h"
#include "kern/version.h"
#include "support/captured_log.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode through its stream buffer.
std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Wraps the path in single quotes so that the shell command line treats it as one word.
std::string shell_quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// gzip -t exits with 0 only for an intact gzip stream, so this checks that a ".dz" file is
// complete. Error output is discarded.
bool gzip_accepts(const fs::path& path) {
  return std::system(("gzip -t " + shell_quoted(path) + " 2>/dev/null").c_str()) == 0;
}

// Reads the decompressed output of gzip through a pipe in 4 KiB pieces. If popen fails, the result
// is empty.
std::string gunzip(const fs::path& path) {
  std::string text;
  std::FILE* pipe = ::popen(("gzip -dc < " + shell_quoted(path)).c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

// Splits the text at newlines and keeps only the message part of each line, as
// captured_log_t::message_of extracts it.
std::vector<std::string> messages_of(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) result.push_back(captured_log_t::message_of(line));
  return result;
}

// rfind with position 0 can only match at the start, so this is a prefix test.
bool is_logger_notice(const std::string& message) {
  return message.rfind("[Logger] ", 0) == 0;
}

// The same version the banner names.
const std::string new_logfile_notice =
    std::string("[Logger] New logfile has been created by software version ") + software_version();

class file_logger_fixture : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the buffer, so pattern then holds the created directory's
    // name.
    std::string pattern = (fs::temp_directory_path() / "velmod-filelog-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    dir_ = pattern;
    log_path_ = dir_ / "proxy.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Sorted so that comparisons do not depend on the order in which the directory is listed.
  std::vector<std::string> file_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The log in writing order: the oldest rotated file first, the current file last.
  std::string whole_log(bool compressed) const {
    // Higher numbers are older files, so counting down from 1000 and skipping missing numbers
    // gives writing order. When compressed, each rotated file must also pass gzip -t before it is
    // read.
    std::string text;
    for (unsigned n = 1000; n >= 1; --n) {
      fs::path rotated = rotated_name(log_path_.string(), n, compressed);
      if (!fs::exists(rotated)) continue;
      EXPECT_TRUE(!compressed || gzip_accepts(rotated)) << rotated;
      text += compressed ? gunzip(rotated) : read_whole_file(rotated);
    }
    return text + read_whole_file(log_path_);
  }

  fs::path dir_;
  fs::path log_path_;
};

// Lines long enough that a few of them cross a 1k limit.
std::string numbered_line(int thread, int number) {
  return "thread " + std::to_string(thread) + " line " + std::to_string(number) + " " + std::string(40, 'x');
}

}  // namespace

// The number goes before the last extension of the name after the last separator, and compression
// appends ".dz". Dots in directories such as "logs.d" are ignored. A name with no extension, or
// only a leading dot as in ".log", gets the number appended.
TEST(rotated_name, number_goes_before_the_extension_of_the_last_component) {
  struct {
    const char* path;
    unsigned number;
    bool compressed;
    const char* expected;
  } cases[] = {
      {"velmod-proxy.log", 1, false, "velmod-proxy.1.log"},
      {"velmod-proxy.log", 1, true, "velmod-proxy.1.log.dz"},
      {"C:\\logs.d\\proxy", 2, false, "C:\\logs.d\\proxy.2"},
      {"/var/logs.d/proxy", 12, true, "/var/logs.d/proxy.12.dz"},
      {".log", 1, false, ".log.1"},
      {"dir/x.tar.gz", 3, false, "dir/x.tar.3.gz"},
      {"c:proxy", 4, false, "c:proxy.4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, rotated_name(c.path, c.number, c.compressed)) << c.path;
}

// A text reads count[p|z],size[k|m|g]. p means plain and z or no letter means compressed; the size
// suffixes multiply by 1024, 1024², 1024³ in either case. "0,0" and an empty size keep the 10 and
// 10m defaults, and "none" or an empty text sets the limit to -1. A space before the size is
// accepted, but one after the count or the size is not. A refused text creates no file, leaves the
// whole text as the limit text, and writes one console line.
TEST_F(file_logger_fixture, rotation_texts_accepted_and_refused) {
  const int64_t mib = 1048576;
  struct {
    const char* text;
    bool accepted;
    uint32_t count;
    bool compress;
    int64_t size_limit;
    const char* limit_text;
  } cases[] = {
      {"10,10m", true, 10, true, 10 * mib, "10m"},
      {"5p,100k", true, 5, false, 102400, "100k"},
      {"z,2G", true, 10, true, 2048 * mib, "2G"},
      {"0,0", true, 10, true, 10 * mib, "0"},
      {"3p,7K", true, 3, false, 7168, "7K"},
      {"2z, 1", true, 2, true, mib, " 1"},
      {"10,", true, 10, true, 10 * mib, ""},
      {"NONE", true, 10, true, -1, "NONE"},
      {"none", true, 10, true, -1, "none"},
      {"", true, 10, true, -1, ""},
      // Refused: fields read before the refusal keep their new value, the size limit its old one.
      {"10,10mb", false, 10, true, 10 * mib, "10,10mb"},
      {"10 ,10m", false, 10, true, 10 * mib, "10 ,10m"},
      {"4p,1 ", false, 4, false, 10 * mib, "4p,1 "},
      {"10,1kk", false, 10, true, 10 * mib, "10,1kk"},
      {"Z,1", false, 10, true, 10 * mib, "Z,1"},
      {"5", false, 10, true, 10 * mib, "5"},
      // A negative or oversized number would wrap into an absurd count or size.
      {"-1,1", false, 10, true, 10 * mib, "-1,1"},
      {"4294967296,1", false, 10, true, 10 * mib, "4294967296,1"},
      {"2,99999999999g", false, 2, true, 10 * mib, "2,99999999999g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Removed so that the existence check reflects only this case's configure.
    fs::remove(log_path_);
    captured_log_t console;
    {
      file_logger_t logger;
      EXPECT_EQ(c.accepted, logger.configure(log_path_.c_str(), c.text));
      EXPECT_EQ(c.count, logger.get_file_count());
      EXPECT_EQ(c.compress, logger.get_compress_rotated());
      EXPECT_EQ(c.size_limit, logger.get_size_limit());
      EXPECT_EQ(c.limit_text, logger.get_limit_text());
      EXPECT_EQ(log_path_.string(), logger.get_file_name());
      EXPECT_EQ(c.accepted, fs::exists(log_path_));
    }
    // An accepted text must leave the console empty, a refused one must write exactly the quoted
    // refusal.
    std::vector<std::string> expected;
    if (!c.accepted) expected.push_back("Invalid logs rotation \"" + std::string(c.text) + "\"");
    EXPECT_EQ(expected, console.messages());
  }
}

// A missing directory makes configure fail with one console line naming the file and the reason.
// Later lines are dropped and no file appears.
TEST_F(file_logger_fixture, unopenable_file_is_reported_to_the_console_and_lines_are_dropped) {
  captured_log_t console;
  fs::path path = dir_ / "missing-dir" / "proxy.log";
  file_logger_t logger;
  EXPECT_FALSE(logger.configure(path.c_str(), "10,10m"));
  logger.info("lost");
  EXPECT_FALSE(fs::exists(path));
  std::vector<std::string> messages = console.messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(0u, messages[0].find("Cannot open logfile \"" + path.string() + "\" because of "));
}

// Lines already in the file stay ahead of the new ones.
TEST_F(file_logger_fixture, existing_log_is_appended_to) {
  std::ofstream(log_path_) << "earlier line\n";
  {
    file_logger_t logger;
    ASSERT_TRUE(logger.configure(log_path_.c_str(), "NONE"));
    logger.info("after configure");
  }
  {
    // A refused text opens nothing; the first line opens the file, which keeps its lines too.
    captured_log_t console;
    file_logger_t logger;
    EXPECT_FALSE(logger.configure(log_path_.c_str(), "bad"));
    logger.info("after refusal");
  }
  std::vector<std::string> messages = messages_of(read_whole_file(log_path_));
  std::vector<std::string> expected = {"earlier line", "after configure", "after refusal"};
  EXPECT_EQ(expected, messages);
}

// A count of n keeps the current file plus n-1 rotated files, and a count of 1 keeps the current
// file only. About 5.7 KB of lines rotate several times at 1k, so older files are dropped. Every
// rotated file ends with the rotating notice, and the current file starts with the new-logfile
// notice and ends with the last line written.
TEST_F(file_logger_fixture, rotation_keeps_the_configured_files) {
  struct {
    const char* rotation;
    std::vector<std::string> files;
  } cases[] = {
      {"3z,1k", {"proxy.1.log.dz", "proxy.2.log.dz", "proxy.log"}},
      {"3p,1k", {"proxy.1.log", "proxy.2.log", "proxy.log"}},
      {"2z,1k", {"proxy.1.log.dz", "proxy.log"}},
      {"1,1k", {"proxy.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotation);
    for (const auto& name : file_names()) fs::remove(dir_ / name);
    {
      file_logger_t logger;
      ASSERT_TRUE(logger.configure(log_path_.c_str(), c.rotation));
      for (int i = 0; i < 100; ++i) logger.info("%s", numbered_line(0, i).c_str());
    }
    EXPECT_EQ(c.files, file_names());
    for (const auto& name : c.files) {
      fs::path path = dir_ / name;
      bool compressed = path.extension() == ".dz";
      if (compressed) {
        EXPECT_TRUE(gzip_accepts(path)) << name;
      }
      std::string text = compressed ? gunzip(path) : read_whole_file(path);
      // The size test comes before each line, so a file passes the limit by at most one line and the notice.
      EXPECT_LT(text.size(), 1024u + 300u) << name;
      std::vector<std::string> messages = messages_of(text);
      ASSERT_FALSE(messages.empty()) << name;
      if (name != "proxy.log") {
        EXPECT_EQ("[Logger] Logfile has grown over \"1k\" limit, rotating...", messages.back());
      }
    }
    std::vector<std::string> current = messages_of(read_whole_file(log_path_));
    EXPECT_EQ(new_logfile_notice, current.front());
    EXPECT_EQ(numbered_line(0, 99), current.back());
  }
}

// With a count of 100, no rotated file is dropped, so the whole log read oldest first must hold
// all 120 lines in order. The plain "proxy.1.log" must be gone, because it has been replaced by
// its ".dz". g_logger is restored before the logger is deleted.
TEST_F(file_logger_fixture, alone_as_global_logger_every_line_survives_rotation_in_order) {
  if_logger_t* saved = g_logger;
  auto* logger = new file_logger_t;
  ASSERT_TRUE(logger->configure(log_path_.c_str(), "100z,1k"));
  g_logger = logger;
  std::vector<std::string> written;
  for (int i = 0; i < 120; ++i) {
    written.push_back(numbered_line(0, i));
    LOG_INFO("%s", written.back().c_str());
  }
  g_logger = saved;
  delete logger;

  // Every file but the current one came from a rotation, so files.size() - 1 counts the rotations.
  std::vector<std::string> files = file_names();
  EXPECT_TRUE(std::none_of(files.begin(), files.end(), [](const std::string& n) { return n == "proxy.1.log"; }));
  ASSERT_GE(files.size(), 5u);
  std::vector<std::string> lines;
  size_t notices = 0;
  for (const std::string& message : messages_of(whole_log(true))) {
    if (is_logger_notice(message))
      ++notices;
    else
      lines.push_back(message);
  }
  EXPECT_EQ(written, lines);
  EXPECT_EQ(2 * (files.size() - 1), notices);  // one rotating and one new-logfile notice per rotation
}

// The console logger writes to a temporary file and is made g_logger, and chain_logger_t::add then
// puts the file logger beside it. The test afterwards treats g_logger as the chain and deletes
// only that. Two threads log 300 lines each through LOG_INFO.
TEST_F(file_logger_fixture, two_threads_through_a_chain_lose_and_double_no_line) {
  if_logger_t* saved = g_logger;
  std::FILE* console_file = std::tmpfile();
  auto* console = new fd_logger_t;
  console->set_fd(fileno(console_file));
  g_logger = console;
  auto* logger = new file_logger_t;
  ASSERT_TRUE(logger->configure(log_path_.c_str(), "500z,2k"));
  chain_logger_t::add(logger);

  const int per_thread = 300;
  auto log_lines = [&](int thread) {
    for (int i = 0; i < per_thread; ++i) LOG_INFO("%s", numbered_line(thread, i).c_str());
  };
  std::thread first(log_lines, 1);
  std::thread second(log_lines, 2);
  first.join();
  second.join();
  if_logger_t* chain = g_logger;
  g_logger = saved;
  delete chain;

  // Groups line numbers by thread. Each thread's numbers must read 0..299 in order, once each, and
  // no third thread number may appear.
  std::map<int, std::vector<int>> seen;
  for (const std::string& message : messages_of(whole_log(true))) {
    if (is_logger_notice(message)) continue;
    int thread = 0, number = 0;
    // sscanf returns the count of fields it filled, so 2 means both numbers were read.
    ASSERT_EQ(2, std::sscanf(message.c_str(), "thread %d line %d", &thread, &number)) << message;
    seen[thread].push_back(number);
  }
  std::vector<int> expected(per_thread);
  for (int i = 0; i < per_thread; ++i) expected[i] = i;
  EXPECT_EQ(expected, seen[1]);
  EXPECT_EQ(expected, seen[2]);
  EXPECT_EQ(2u, seen.size());

  // Flushed and rewound so that the lines the console logger wrote through the descriptor can be
  // read back through the FILE stream.
  std::fflush(console_file);
  std::fseek(console_file, 0, SEEK_END);
  std::rewind(console_file);
  std::string console_text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, console_file)) > 0;) console_text.append(buffer, n);
  std::fclose(console_file);
  std::vector<std::string> console_messages = messages_of(console_text);
  EXPECT_EQ(2u * per_thread, console_messages.size());  // the rotation notices go to the file only
}

TEST_F(file_logger_fixture, destruction_waits_for_a_running_compression) {
  std::string padding(100, 'y');
  {
    file_logger_t logger;
    ASSERT_TRUE(logger.configure(log_path_.c_str(), "2z,4m"));
    // Just over the limit, then one more line starts the rotation and its compression of about 4 MiB.
    for (int i = 0; fs::file_size(log_path_) < 4 * 1048576; ++i) logger.info("%d %s", i, padding.c_str());
    logger.info("in the new file");
  }
  std::vector<std::string> expected = {"proxy.1.log.dz", "proxy.log"};
  EXPECT_EQ(expected, file_names());
  fs::path compressed = dir_ / "proxy.1.log.dz";
  ASSERT_TRUE(gzip_accepts(compressed));
  std::vector<std::string> messages = messages_of(gunzip(compressed));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ("0 " + padding, messages.front());
  EXPECT_EQ("[Logger] Logfile has grown over \"4m\" limit, rotating...", messages.back());
}

// A directory in the place of the ".dz" target makes its creation fail. The plain rotated file
// must then stay, and the failure is written into the current log, not to the console.
TEST_F(file_logger_fixture, failed_compression_keeps_the_plain_file_and_reports_into_the_log) {
  fs::create_directory(dir_ / "proxy.1.log.dz");  // the target cannot be created
  {
    file_logger_t logger;
    ASSERT_TRUE(logger.configure(log_path_.c_str(), "2z,1k"));
    for (int i = 0; i < 20; ++i) logger.info("%s", numbered_line(0, i).c_str());
  }
  EXPECT_TRUE(fs::exists(dir_ / "proxy.1.log"));
  std::string report = "[Logger] Cannot create file \"" + (dir_ / "proxy.1.log.dz").string() + "\" because of ";
  std::vector<std::string> messages = messages_of(read_whole_file(log_path_));
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.rfind(report, 0) == 0;
  })) << read_whole_file(log_path_);
}
