/*
 * Checks request_queue_cursor against queues built from text pieces. The cursor's next batch is
 * read back as one string, and consume is checked to advance across request boundaries and skip
 * empty requests. done is checked to turn true exactly when nothing is left, and a batch is
 * checked to hold no more than batch_limit buffers.
 */
#include "io/request_queue_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using io::request_queue;
using io::request_queue_cursor;

// Joins a batch's buffers in order, so the tests compare bytes without depending on how they are
// split across buffers.
std::string batch_text(const request_queue_cursor::batch_type& batch) {
  std::string text;
  for (const boost::asio::const_buffer& b : batch) text.append(static_cast<const char*>(b.data()), b.size());
  return text;
}

// Each piece becomes its own cloned request with no completion, so an empty string yields an empty
// request that the cursor has to step over.
request_queue queue_of(const std::vector<std::string>& pieces) {
  request_queue queue;
  for (const std::string& piece : pieces)
    queue.append(request_queue::from_cloned_data(piece.data(), piece.size(), request_queue::callback_type()));
  return queue;
}

// Trace of the first case: consuming 1 of "abcdef" leaves "bcdef"; consuming 2 more crosses the
// end of "abc" and the empty request, leaving "def".
TEST(request_queue_cursor, partial_writes_resume_where_they_stopped) {
  struct step_t {
    std::size_t written;
    const char* remaining;
  };
  const struct {
    std::vector<std::string> pieces;
    std::vector<step_t> steps;
  } cases[] = {
      {{"abc", "", "de", "f"}, {{1, "bcdef"}, {2, "def"}, {1, "ef"}, {2, ""}}},
      {{"", "", "xyz", ""}, {{3, ""}}},
      {{"hello"}, {{0, "hello"}, {4, "o"}, {1, ""}}},
  };
  for (const auto& c : cases) {
    request_queue queue = queue_of(c.pieces);
    request_queue_cursor cursor(queue);
    std::string all;
    for (const std::string& piece : c.pieces) all += piece;
    EXPECT_EQ(all, batch_text(cursor.next_batch()));
    for (const step_t& step : c.steps) {
      cursor.consume(step.written);
      EXPECT_EQ(step.remaining, batch_text(cursor.next_batch()));
      EXPECT_EQ(std::string(step.remaining).empty(), cursor.done());
    }
  }
}

TEST(request_queue_cursor, empty_queue_is_done_at_once) {
  request_queue empty;
  EXPECT_TRUE(request_queue_cursor(empty).done());
  request_queue only_empty = queue_of({"", ""});
  request_queue_cursor cursor(only_empty);
  EXPECT_TRUE(cursor.done());
  EXPECT_TRUE(cursor.next_batch().empty());
}

// With batch_limit + 10 one-byte pieces, the first batch stops at batch_limit buffers. Consuming
// batch_limit - 1 bytes leaves the last buffer of that batch plus the 10 after it, so 11 remain.
TEST(request_queue_cursor, batch_holds_at_most_the_limit_of_buffers) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < request_queue_cursor::batch_limit + 10; ++i) pieces.push_back(std::to_string(i % 10));
  request_queue queue = queue_of(pieces);
  request_queue_cursor cursor(queue);
  EXPECT_EQ(request_queue_cursor::batch_limit, cursor.next_batch().size());
  cursor.consume(request_queue_cursor::batch_limit - 1);
  const request_queue_cursor::batch_type rest = cursor.next_batch();
  ASSERT_EQ(11u, rest.size());
  EXPECT_EQ("3456789012", batch_text(rest).substr(0, 10));
}

}  // namespace
