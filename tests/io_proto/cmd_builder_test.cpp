/*
 * Checks the bytes and completion flags a finished command queue carries: the name, an optional
 * body-length marker, escaped or raw parameters in call order, then the body and its closing line
 * end. wire_of and completions_of flatten a request_queue into its bytes and into whether each of
 * its requests holds a callback, and sent_log_t records every run of a completion.
 */
#include "io/proto/cmd_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kern/exception.h"
#include "wire.h"

namespace {

using io::request_queue;
using io::proto::cmd_builder_t;

struct sent_log_t {
  std::vector<bool> runs;
  // The lambda captures this, so the log must outlive every queue that holds the callback.
  request_queue::callback_type callback() {
    return [this](bool sent) { runs.push_back(sent); };
  }
};

// The marker is "T" plus the body length, or "N" for an announced body with no bytes, and goes
// right after the name, ahead of all parameters. The completion sits on the last request only:
// header, "hello" and line end give {false, false, true}.
TEST(cmd_builder, frames_the_header_marker_parameters_and_body) {
  struct {
    const char* what;
    std::string wire;
    std::vector<bool> completion_on;
    request_queue queue;
  } cases[] = {
      {"bare command", "PING\r\n", {true}, cmd_builder_t("PING", false, [](bool) {}).finish()},
      {"announced empty body",
       "SRS_UPDATE N 7\r\n",
       {true},
       cmd_builder_t("SRS_UPDATE", true, [](bool) {}).param(std::uint32_t(7)).finish()},
      {"five-byte body",
       "CONFIG T5 a b\r\nhello\r\n",
       {false, false, true},
       cmd_builder_t("CONFIG", true, [](bool) {}).param("a").param("b").body(std::string("hello")).finish()},
      {"quoted and raw parameters keep their order",
       "X %S%P %Z raw%Stext 42 18446744073709551615\r\n",
       {false},
       cmd_builder_t("X", false)
           .param(" %")
           .param("")
           .raw_params("raw%Stext", 9)
           .param(std::uint32_t(42))
           .param(std::uint64_t(18446744073709551615ull))
           .finish()},
      {"unquoted parameter as given", "X a%b\r\n", {false}, cmd_builder_t("X", false).param("a%b", false).finish()},
      {"a relayed name and parameters holding a NUL go out whole",
       std::string("X\0Y p\0q\r\n", 9),
       {false},
       cmd_builder_t(std::string("X\0Y", 3), false).raw_params("p\0q", 3).finish()},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.wire, wire_of(c.queue)) << c.what;
    EXPECT_EQ(c.completion_on, completions_of(c.queue)) << c.what;
  }
}

// The pair "\r\n" becomes %L, while a lone \r and \n become %R and %N. ", " becomes %M, and bytes
// outside printable ASCII become % plus two upper-case hex digits.
TEST(cmd_builder, every_escape_of_a_parameter_survives_as_one_word) {
  const std::string nasty = "a b%c\r\nd\re\nf\tg, h\x01\x7f\x80\xff";
  std::string wire = wire_of(cmd_builder_t("X", false).param(nasty).finish());
  EXPECT_EQ("X a%Sb%Pc%Ld%Re%Nf%Tg%Mh%01%7F%80%FF\r\n", wire);
}

TEST(cmd_builder, atomic_counter_is_read_as_its_value) {
  std::atomic<std::uint64_t> received(123456789012ull);
  EXPECT_EQ("ALIVE 123456789012 7 update\r\n",
            wire_of(cmd_builder_t("ALIVE", false).param(received).param(std::uint64_t(7)).param("update").finish()));
}

// Marking the tail sent runs the callback with true; a queue destroyed unsent runs it with false,
// once in each case.
TEST(cmd_builder, completion_runs_once_with_the_fate_of_the_last_request) {
  sent_log_t log;
  {
    request_queue command = cmd_builder_t("X", true, log.callback()).body(std::string("abc")).finish();
    command.tail()->mark_sent();
  }
  EXPECT_EQ(std::vector<bool>{true}, log.runs);

  log.runs.clear();
  { request_queue dropped = cmd_builder_t("X", false, log.callback()).finish(); }
  EXPECT_EQ(std::vector<bool>{false}, log.runs);
}

// The moved-in queue keeps its own callback on its request, third of six (header, "ab", "12",
// "345", "Z", line end), and the marker counts every part: 2 + 5 + 1 gives T8.
TEST(cmd_builder, queue_body_moves_its_requests_behind_earlier_body_parts) {
  sent_log_t inner;
  request_queue part = request_queue::from_const_data("12", inner.callback());
  part.append(request_queue::from_const_data("345", request_queue::callback_type()));
  cmd_builder_t builder("SRS_UPDATE", true);
  builder.body(std::string("ab")).body(std::move(part)).body(std::string("Z"));
  EXPECT_TRUE(part.empty());
  request_queue command = builder.finish();
  EXPECT_EQ("SRS_UPDATE T8\r\nab12345Z\r\n", wire_of(command));
  EXPECT_EQ((std::vector<bool>{false, false, true, false, false, false}), completions_of(command));
}

TEST(cmd_builder, mapped_file_body_sends_the_whole_mapping) {
  char path[] = "/tmp/cmd_builder_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(6, write(fd, "filed!", 6));
  close(fd);
  {
    auto file = boost::make_shared<boost::iostreams::mapped_file>();
    file->open(path, boost::iostreams::mapped_file::readonly);
    EXPECT_EQ("SRS_UPDATE T6 1\r\nfiled!\r\n",
              wire_of(cmd_builder_t("SRS_UPDATE", true).param(std::uint32_t(1)).body(file).finish()));
  }
  unlink(path);
}

// Zero-byte body parts must not produce a closing line end that the peer would read as the next command.
TEST(cmd_builder, announced_body_of_empty_parts_is_an_empty_body) {
  sent_log_t log;
  request_queue command =
      cmd_builder_t("X", true, log.callback()).body(std::string()).body(request_queue()).param("p").finish();
  EXPECT_EQ("X N p\r\n", wire_of(command));
  // With no body bytes the command is one request, so the completion lands on its head.
  EXPECT_TRUE(command.head()->has_callback());
}

// body() on a builder created without a marker is accepted and throws only at finish().
TEST(cmd_builder, body_without_marker_is_a_bug) {
  cmd_builder_t builder("X", false);
  builder.body(std::string("oops"));
  EXPECT_THROW(builder.finish(), BUG_exception_shell_t);
}

}  // namespace
