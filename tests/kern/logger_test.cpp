/*
 * Tests the logging core: the fixed-layout line prefix, level names and the level threshold. It
 * also covers the fd logger's folding of repeated messages and the chain logger that sends one
 * message to two children. Most tests read lines back through captured_log_t, while the descriptor
 * tests read temporary files directly.
 */
#include "kern/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/chain_logger.h"
#include "kern/exception.h"
#include "kern/fd_logger.h"
#include "support/captured_log.h"

// The pid is right-aligned in five columns but widens when needed, and the thread id is hex padded
// with zeros to three digits. The name is left-aligned to six columns plus a space, so "thr:0"
// gets two trailing spaces and "noname" gets one.
TEST(log_prefix, golden_prefix_from_fixed_clock_and_ids) {
  struct {
    log_prefix_fields_t fields;
    const char* expected;
  } cases[] = {
      {{2012, 12, 18, 15, 30, 12, 7, "inf", 1234, 0xa1c, "thr:0"}, "20121218.153012.07 inf [ 1234 a1c] thr:0  "},
      {{2001, 1, 2, 3, 4, 5, 99, "unk", 1234567, 15, "noname"}, "20010102.030405.99 unk [1234567 00f] noname "},
      {{2001, 1, 2, 3, 4, 5, 0, "db3", 1, 0x12345, "a-long-name"}, "20010102.030405.00 db3 [    1 12345] a-long-name "},
  };
  for (auto& c : cases) EXPECT_EQ(c.expected, format_log_prefix(c.fields));
}

TEST(log_level, names_tags_and_filtering) {
  struct {
    const char* name;
    bool accepted;
    int level;
  } names[] = {{"info", true, 4},    {"Info", true, 4}, {"INFO", true, 4},   {"ALL", true, 12},
               {"debug3", true, 12}, {"CRIT", true, 0}, {"trace1", true, 6}, {"DEBUG4", false, 99},
               {"INFO ", false, 99}, {"", false, 99}};
  // Names match without regard to case but exactly otherwise, so a trailing space fails. A
  // rejected name leaves the output level at its preset 99.
  for (auto& n : names) {
    int level = 99;
    EXPECT_EQ(n.accepted, parse_log_level(n.name, &level)) << n.name;
    EXPECT_EQ(n.level, level) << n.name;
  }

  captured_log_t log(log_level::info);
  // With the threshold at info (4), levels -1 through 4 are written, six lines. Levels outside the
  // known range are tagged unk.
  for (int level = -1; level <= 13; ++level) log.logger().log(level, "level %d", level);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(6u, lines.size());  // -1 and 0..4
  EXPECT_NE(std::string::npos, lines[0].find(" unk ["));
  EXPECT_NE(std::string::npos, lines[1].find(" FTL ["));
  EXPECT_NE(std::string::npos, lines[5].find(" inf ["));
  EXPECT_EQ("level 4", captured_log_t::message_of(lines[5]));
  EXPECT_STREQ("unk", log.logger().level_tag(13));
  log.logger().set_level(12);
  EXPECT_TRUE(log.logger().is_enabled(12));
  EXPECT_TRUE(log.logger().is_enabled(-1));
}

// Folding compares the formatted text, so a format with an argument matches a plain string, and a
// change of level does not break the run. The count includes the first occurrence, the one that
// was written.
TEST(fd_logger, repeats_fold_into_one_line_with_the_last_prefix) {
  captured_log_t log;
  fd_logger_t& logger = log.logger();
  logger.info("same %s", "text");
  logger.info("same text");
  logger.debug("same text");
  logger.info("different");
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("same text", captured_log_t::message_of(lines[0]));
  EXPECT_EQ("[Logger] Last message repeated 3 times", captured_log_t::message_of(lines[1]));
  EXPECT_NE(std::string::npos, lines[1].find(" db0 ["));  // the prefix of the last occurrence
  EXPECT_EQ("different", captured_log_t::message_of(lines[2]));
}

// A fresh logger remembers an empty message, so the empty first message makes a count of two
// before anything is written. The second x leaves a pending count that only destruction writes
// out.
TEST(fd_logger, empty_first_message_counts_and_pending_repeat_written_at_destruction) {
  std::FILE* file = std::tmpfile();
  {
    fd_logger_t logger;
    logger.set_fd(fileno(file));
    logger.info("%s", "");  // equals the empty memory: counted, not written
    logger.info("x");
    logger.info("x");
  }
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  std::vector<std::string> messages;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    messages.push_back(captured_log_t::message_of(text.substr(start, end - start)));
  ASSERT_EQ(3u, messages.size()) << text;
  EXPECT_EQ("[Logger] Last message repeated 2 times", messages[0]);
  EXPECT_EQ("x", messages[1]);
  EXPECT_EQ("[Logger] Last message repeated 2 times", messages[2]);
}

TEST(fd_logger, silenced_by_descriptor_minus_one) {
  captured_log_t log;
  log.logger().set_fd(-1);
  log.logger().info("dropped");
  EXPECT_EQ("", log.contents());
}

TEST(chain_logger, fans_out_by_each_childs_level) {
  if_logger_t* saved = g_logger;
  std::FILE* first_file = std::tmpfile();
  std::FILE* second_file = std::tmpfile();
  auto* first = new fd_logger_t;
  first->set_fd(fileno(first_file));
  auto* second = new fd_logger_t;
  second->set_fd(fileno(second_file));
  g_logger = second;
  chain_logger_t::add(first);
  auto* chain = dynamic_cast<chain_logger_t*>(g_logger);
  ASSERT_NE(nullptr, chain);
  EXPECT_EQ(first, chain->first);
  EXPECT_EQ(second, chain->second);
  EXPECT_EQ(log_level::info, chain->get_level());

  first->set_level(log_level::debug);
  // The chain is enabled at a level when either child is.
  EXPECT_TRUE(chain->is_enabled(log_level::debug));
  EXPECT_FALSE(chain->is_enabled(log_level::debug1));
  chain->debug("only the first child wants this");
  // lseek to the end of the descriptor gives the file size, which shows what the logger wrote
  // without going through the FILE buffer.
  EXPECT_GT(lseek(fileno(first_file), 0, SEEK_END), 0);
  EXPECT_EQ(0, lseek(fileno(second_file), 0, SEEK_END));

  chain->set_level(12);
  EXPECT_EQ(12, first->get_level());
  EXPECT_EQ(12, second->get_level());
  // Writing raw text straight to the chain is treated as a bug and throws.
  EXPECT_THROW(chain->write("x"), BUG_exception_shell_t);
  // Deleting the chain releases both children, which add took over.
  delete chain;
  std::fclose(first_file);
  std::fclose(second_file);
  g_logger = saved;
}

TEST(chain_logger, adding_the_global_logger_itself_owns_it_once) {
  if_logger_t* saved = g_logger;
  auto* only = new fd_logger_t;
  only->set_fd(-1);
  g_logger = only;
  // Adding the logger that is already global makes a chain with no second child, so that logger is
  // owned once.
  chain_logger_t::add(only);
  auto* chain = dynamic_cast<chain_logger_t*>(g_logger);
  ASSERT_NE(nullptr, chain);
  EXPECT_EQ(nullptr, chain->second);
  delete chain;  // deletes `only` once; ASan would report a double delete
  g_logger = saved;
}
