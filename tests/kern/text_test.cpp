/*
 * Tests text and error helpers: last-error texts built from errno and a separate error code,
 * errno_text, and lock_failure_cause leaving no code behind for later file and logger failures. It
 * also covers string_printf size handling, lstr_t splitting and case-insensitive search, mbuf_t
 * growth, and small helpers. error_state_t capture and restore keep each test's changes to errno
 * and the code from reaching other tests.
 */
#include "kern/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kern/exception.h"
#include "kern/file.h"
#include "kern/file_logger.h"
#include "kern/last_error.h"
#include "kern/lock_failure.h"
#include "kern/lstr.h"
#include "kern/mbuf.h"
#include "support/captured_log.h"

TEST(last_error, texts_and_state_left_unchanged) {
  error_state_t saved = error_state_t::capture();
  errno = 0;
  set_last_error_code(0);
  EXPECT_EQ("No errors detected", get_last_error());

  // With only errno set, the text starts with "Runtime error is " and ends with " (errno=2)", and
  // reading it leaves errno unchanged.
  errno = 2;
  std::string text = get_last_error();
  EXPECT_EQ(0u, text.find("Runtime error is ")) << text;
  // Ten is the length of " (errno=2)", so the suffix must end the text.
  EXPECT_EQ(text.size() - 10, text.rfind(" (errno=2)")) << text;
  EXPECT_EQ(2, errno);

  set_last_error_code(13);
  text = get_last_error();
  // With a code set as well, the code part comes first and the runtime part follows.
  EXPECT_NE(std::string::npos, text.find("(code=13). and runtime error is ")) << text;
  EXPECT_EQ(13u, get_last_error_code());
  saved.restore();
}

TEST(last_error, errno_text_names_known_and_unknown_values) {
  // GNU strerror_r answers the first with a static text and writes the second into the caller's buffer.
  EXPECT_EQ("No such file or directory", errno_text(ENOENT));
  EXPECT_EQ("Unknown error 99999", errno_text(99999));
}

TEST(last_error, a_lock_failure_leaves_no_cause_behind_for_later_failure_texts) {
  error_state_t saved = error_state_t::capture();
  set_last_error_code(0);
  // errno holds EINTR, but the text is for the EAGAIN passed in, as code 11, and the error code
  // stays 0 afterwards.
  errno = EINTR;
  EXPECT_EQ("Resource temporarily unavailable (code=11).", lock_failure_cause(EAGAIN));
  EXPECT_EQ(0u, get_last_error_code());

  mbuf_t buffer;
  try {
    file2mbuf(buffer, "/velmod-no-such-dir/file.xml", 0, whole_file);
    ADD_FAILURE() << "opened";
  } catch (io_error_exception_shell_t& e) {
    EXPECT_STREQ(
        "cannot open file \"/velmod-no-such-dir/file.xml\" because of Runtime error is No such file or directory "
        "(errno=2)",
        e.what());
  }

  captured_log_t console;
  {
    file_logger_t logger;
    // configure fails for a missing directory and writes its reason to the console log captured
    // above.
    EXPECT_FALSE(logger.configure("/velmod-no-such-dir/proxy.log", "NONE"));
  }
  EXPECT_EQ(
      std::vector<std::string>{"Cannot open logfile \"/velmod-no-such-dir/proxy.log\" because of Runtime error is "
                               "No such file or directory (errno=2)"},
      console.messages());
  saved.restore();
}

TEST(format, short_long_and_oversized_texts) {
  EXPECT_EQ("a 1 b", string_printf("a %d %s", 1, "b"));
  std::string long_arg(5000, 'x');
  // A result of a few thousand bytes comes back whole.
  EXPECT_EQ(long_arg + "!", string_printf("%s!", long_arg.c_str()));
  std::string huge(2 * 1048576, 'y');
  std::string out = string_printf("%s", huge.c_str());
  // Past the 1 MiB limit the fixed message is returned with its "%s" left unformatted.
  EXPECT_EQ("Try to allocate more then 1Mb for text buffer, discard long message \"%s\"", out);
}

TEST(lstr, split_at_three_words) {
  const lstr_t sep(" because of ");
  // With keep true, a last split that finds no separator returns an empty null lstr_t and leaves
  // "three" in rest; with keep false it returns the remainder and empties rest.
  for (bool keep : {false, true}) {
    lstr_t rest("one because of two because of three");
    EXPECT_EQ(lstr_t("one"), split_at(rest, sep, keep));
    EXPECT_EQ(lstr_t("two"), split_at(rest, sep, keep));
    lstr_t third = split_at(rest, sep, keep);
    if (keep) {
      EXPECT_EQ(0u, third.length);
      EXPECT_EQ(nullptr, third.data);
      EXPECT_EQ(lstr_t("three"), rest);
    } else {
      EXPECT_EQ(lstr_t("three"), third);
      EXPECT_EQ(0u, rest.length);
    }
  }
}

TEST(lstr, contains_nocase_cases) {
  struct {
    const char* haystack;
    const char* needle;
    bool found;
  } cases[] = {{"HELLO WORLD", "o wor", true}, {"abc", "", true}, {"ab", "abc", false}, {"abc", "x", false}};
  // An empty needle is always found, and a needle longer than the haystack never is.
  for (auto& c : cases) EXPECT_EQ(c.found, contains_nocase(c.haystack, c.needle)) << c.haystack << "/" << c.needle;
}

TEST(mbuf, growth_steps_and_empty_c_str) {
  mbuf_t buf;
  EXPECT_STREQ("", buf.c_str());
  EXPECT_EQ(nullptr, buf.data);
  std::string bytes(1000, 'a');
  buf.append(lstr_t(bytes.size(), bytes.data()));
  // 1000 bytes give capacity 1024; adding 100 more needs 1100, which doubles the capacity to 2048.
  EXPECT_EQ(1024u, buf.capacity);
  buf.append(lstr_t(100, bytes.data()));
  EXPECT_EQ(2048u, buf.capacity);
  EXPECT_EQ(1100u, buf.size);
  // grow sets the size to 1105 within the existing capacity and returns the old end, 1100 bytes
  // in.
  char* end = buf.grow(1105);
  EXPECT_EQ(buf.data + 1100, end);
  EXPECT_EQ(1105u, buf.size);
}

TEST(text, hex_digits_and_clear_string) {
  EXPECT_EQ(0, hex_digit_value('0'));
  EXPECT_EQ(15, hex_digit_value('f'));
  EXPECT_EQ(10, hex_digit_value('A'));
  EXPECT_EQ(-1, hex_digit_value('g'));
  std::string s(100, 'x');
  clear_string(s);
  EXPECT_TRUE(s.empty());
  // clear_string also gives back the storage, leaving the capacity of a default-constructed
  // string.
  EXPECT_EQ(std::string().capacity(), s.capacity());
  std::string name = get_computer_name();
  EXPECT_FALSE(name.empty());
  // The computer name is non-empty and has no spaces.
  EXPECT_EQ(std::string::npos, name.find(' '));
}
