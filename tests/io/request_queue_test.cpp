/*
 * Checks request_queue as a chain of requests that run their completions when dropped, moved,
 * spliced, split and sized. It also covers each kind of request: cloned, uninitialised, constant,
 * mapped file and file span. Bad arguments are checked to throw before any request exists.
 * completions_t and its callbacks record which completion ran, in what order and with what sent
 * flag, and log_capture_t reads back what a throwing completion reports.
 */
#include "io/request_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/log_capture.h"
#include "io/served_file.h"
#include "kern/exception.h"

namespace {

using io::request_queue;

// Records every completion as (request id, sent flag), in the order they run.
struct completions_t {
  // One entry per completion run, in run order; a request without a callback adds nothing.
  std::vector<std::pair<int, bool>> seen;

  // The callback captures this, so the completions_t must outlive every queue that holds one of
  // its callbacks.
  request_queue::callback_type of(int id) {
    return [this, id](bool sent) { seen.emplace_back(id, sent); };
  }
};

// Iterating a queue yields one const_buffer per request, in chain order.
std::vector<std::string> texts_of(const request_queue& queue) {
  std::vector<std::string> texts;
  for (boost::asio::const_buffer b : queue) texts.emplace_back(static_cast<const char*>(b.data()), b.size());
  return texts;
}

// The texts go to from_const_data, which keeps pointing at the caller's bytes, so they have to
// outlive the queue; string literals do.
request_queue queue_of(completions_t& done, std::initializer_list<std::pair<int, const char*>> items) {
  request_queue queue;
  for (const auto& item : items) queue.append(request_queue::from_const_data(item.second, done.of(item.first)));
  return queue;
}

// Only the second request is marked sent, so only id 2 reports true; the appended request with an
// empty callback adds no entry.
TEST(request_queue, destroying_runs_each_completion_once_in_chain_order_with_its_sent_flag) {
  completions_t done;
  {
    request_queue queue = queue_of(done, {{1, "a"}, {2, "b"}, {3, "c"}});
    queue.head()->next()->mark_sent();
    queue.append(request_queue::from_cloned_data("silent", request_queue::callback_type()));
  }
  EXPECT_EQ(done.seen, (std::vector<std::pair<int, bool>>{{1, false}, {2, true}, {3, false}}));
}

// Moving leaves the source empty with a null tail, and no completion runs until the moved-to queue
// is itself destroyed.
TEST(request_queue, moving_and_move_assigning_transfer_the_requests) {
  completions_t done;
  request_queue source = queue_of(done, {{1, "a"}, {2, "b"}});
  request_queue copy(std::move(source));
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(source.tail(), nullptr);
  EXPECT_EQ(texts_of(copy), (std::vector<std::string>{"a", "b"}));

  request_queue target = queue_of(done, {{3, "c"}});
  target = std::move(copy);
  // The target's own request is dropped unsent at the assignment, before it takes the new chain.
  EXPECT_EQ(done.seen, (std::vector<std::pair<int, bool>>{{3, false}}));
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(texts_of(target), (std::vector<std::string>{"a", "b"}));

  // The by-value parameter takes the chain, and its destruction when the lambda returns runs 1 and
  // 2 unsent.
  auto by_value = [](request_queue q) { return q.size(); };
  EXPECT_EQ(by_value(std::move(target)), 2u);
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(done.seen, (std::vector<std::pair<int, bool>>{{3, false}, {1, false}, {2, false}}));
}

// Each case splices other into self at the front or the back and checks the order, that other is
// emptied, and where the tail ends.
TEST(request_queue, append_and_prepend_splice_and_empty_the_other) {
  struct splice_case {
    std::vector<const char*> self, other;
    bool prepend;
    std::vector<std::string> expected;
  };
  const std::vector<splice_case> cases = {
      {{"a", "b", "c"}, {"p"}, true, {"p", "a", "b", "c"}},
      {{"a", "b"}, {"x", "y"}, false, {"a", "b", "x", "y"}},
      {{}, {"x", "y"}, false, {"x", "y"}},
      {{}, {"x", "y"}, true, {"x", "y"}},
      {{"a"}, {}, false, {"a"}},
      {{"a"}, {}, true, {"a"}},
      {{}, {}, true, {}},
  };
  for (const splice_case& c : cases) {
    request_queue self, other;
    for (const char* t : c.self) self.append(request_queue::from_const_data(t, {}));
    for (const char* t : c.other) other.append(request_queue::from_const_data(t, {}));
    request_queue::request* old_tail = self.tail();
    request_queue::request* other_tail = other.tail();
    if (c.prepend)
      self.prepend(std::move(other));
    else
      self.append(std::move(other));

    EXPECT_EQ(texts_of(self), c.expected);
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(other.tail(), nullptr);
    // The tail stays when something is prepended; it is the other's tail after appending.
    request_queue::request* expected_tail = (c.prepend || !other_tail) && old_tail ? old_tail : other_tail;
    EXPECT_EQ(self.tail(), expected_tail);
    if (self.tail()) {
      EXPECT_EQ(self.tail()->next(), nullptr);
    }
  }
}

// pop_front on an empty queue gives an empty queue. On a longer one it cuts the first request
// loose, leaving it with a null next.
TEST(request_queue, pop_front_detaches_the_first_request) {
  completions_t done;
  request_queue empty;
  EXPECT_TRUE(empty.pop_front().empty());

  request_queue queue = queue_of(done, {{1, "a"}, {2, "b"}});
  request_queue first = queue.pop_front();
  EXPECT_EQ(texts_of(first), std::vector<std::string>{"a"});
  EXPECT_EQ(first.head(), first.tail());
  EXPECT_EQ(first.head()->next(), nullptr);
  EXPECT_EQ(texts_of(queue), std::vector<std::string>{"b"});

  request_queue last = queue.pop_front();
  EXPECT_EQ(queue.head(), nullptr);
  EXPECT_EQ(queue.tail(), nullptr);
  // Both popped requests are still alive in first and last, so no completion has run yet.
  EXPECT_TRUE(done.seen.empty());
}

// Counts only the stated lengths: 2 of "abcdef", 3 of "xyz" and 2 NUL bytes, 7 in all.
TEST(request_queue, size_counts_the_bytes_of_every_request) {
  EXPECT_EQ(request_queue().size(), 0u);
  EXPECT_EQ(request_queue::from_const_data("abc", {}).size(), 3u);
  EXPECT_EQ(request_queue::from_cloned_data("", 0, {}).size(), 0u);

  request_queue queue = request_queue::from_const_data("abcdef", 2, {});
  queue.append(request_queue::from_cloned_data("xyz", {}));
  queue.append(request_queue::from_cloned_data("\0\0", 2, {}));
  EXPECT_EQ(queue.size(), 7u);
}

// The clone is taken at creation, so later changes to the source do not reach it. The mutable and
// constant buffers share one address: there is a single copy.
TEST(request_queue, cloned_request_owns_a_copy_and_exposes_it_mutably) {
  std::string source = "payload";
  request_queue queue = request_queue::from_cloned_data(source.data(), source.size(), {});
  source.assign("changed");
  EXPECT_EQ(texts_of(queue), std::vector<std::string>{"payload"});

  request_queue::request& r = *queue.head();
  EXPECT_EQ(r.mutable_buffer().data(), r.const_buffer().data());
  EXPECT_EQ(r.mutable_buffer().size(), 7u);
}

// Covers a full fill, a partial one, none, a zero capacity and a 1 MiB buffer with 70000 bytes
// written. shrink trims the request to the bytes actually written.
TEST(request_queue, uninitialised_request_is_filled_in_place_then_shrunk_to_what_was_filled) {
  struct shrink_case {
    std::size_t capacity, filled;
  };
  for (const shrink_case& c : std::vector<shrink_case>{{16, 16}, {16, 5}, {16, 0}, {0, 0}, {1 << 20, 70000}}) {
    completions_t done;
    {
      request_queue queue = request_queue::uninitialised(c.capacity, done.of(1));
      request_queue::request& r = *queue.head();
      ASSERT_EQ(r.mutable_buffer().size(), c.capacity);
      const std::string bytes(c.filled, 'x');
      bytes.copy(static_cast<char*>(r.mutable_buffer().data()), c.filled);
      static_cast<io::request_from_cloned_data&>(r).shrink(c.filled);
      EXPECT_EQ(queue.size(), c.filled) << c.capacity;
      EXPECT_EQ(r.const_buffer().size(), r.mutable_buffer().size());
      EXPECT_EQ(texts_of(queue), std::vector<std::string>{bytes}) << c.capacity;
      // Growing back would expose bytes nobody wrote.
      EXPECT_THROW(static_cast<io::request_from_cloned_data&>(r).shrink(c.filled + 1), BUG_exception_shell_t);
    }
    // Shrinking neither runs nor repeats the completion: it runs once, unsent, when the queue is
    // dropped.
    EXPECT_EQ(done.seen, (std::vector<std::pair<int, bool>>{{1, false}})) << c.capacity;
  }
}

// Sizes from most - header + 1 up to most are tried; each throws std::bad_alloc and its completion
// never runs.
TEST(request_queue, cloned_request_too_large_for_its_header_is_refused) {
  // The request and its bytes share one block, so a size that leaves no room for the header cannot be cloned,
  // however little of it the caller really holds.
  const std::size_t most = std::numeric_limits<std::size_t>::max();
  const std::size_t header = sizeof(io::request_from_cloned_data);
  const char bytes[] = "abc";
  for (std::size_t size : {most - header + 1, most - 1, most}) {
    bool ran = false;
    EXPECT_THROW(request_queue::from_cloned_data(bytes, size, [&ran](bool) { ran = true; }), std::bad_alloc) << size;
    EXPECT_FALSE(ran) << size;
  }
}

// A constant request has no writable bytes, so asking for a mutable buffer throws with this
// message.
TEST(request_queue, constant_request_refuses_a_mutable_buffer) {
  static const char text[] = "abc";
  request_queue queue = request_queue::from_const_data(text, {});
  // No copy: the request points at the caller's bytes.
  EXPECT_EQ(queue.head()->const_buffer().data(), static_cast<const void*>(text));
  try {
    queue.head()->mutable_buffer();
    FAIL() << "no exception";
  } catch (BUG_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "mutable buffer not available for constant request");
  }
}

// Makes a unique file under /tmp with the given content and removes it on destruction. Setup
// failures are recorded with EXPECT, so the test still runs on.
class temp_file_t {
 public:
  explicit temp_file_t(const std::string& content) {
    char name[] = "/tmp/velmod_request_queue_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~temp_file_t() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A mapped-file request reports a mutable buffer with null data but the file's full length. A null
// mapping throws at creation.
TEST(request_queue, mapped_file_request_shares_a_read_only_mapping) {
  temp_file_t file("mapped bytes");
  auto mapping =
      boost::make_shared<boost::iostreams::mapped_file>(file.path(), boost::iostreams::mapped_file::readonly);
  completions_t done;
  {
    request_queue queue = request_queue::from_mapped_file(mapping, done.of(1));
    mapping.reset();
    // The request keeps the mapping open after its other holder let go.
    EXPECT_EQ(texts_of(queue), std::vector<std::string>{"mapped bytes"});
    EXPECT_EQ(queue.size(), 12u);
    boost::asio::mutable_buffer writable = queue.head()->mutable_buffer();
    EXPECT_EQ(writable.data(), nullptr);
    EXPECT_EQ(writable.size(), 12u);
  }
  EXPECT_EQ(done.seen, (std::vector<std::pair<int, bool>>{{1, false}}));

  EXPECT_THROW(request_queue::from_mapped_file(boost::shared_ptr<boost::iostreams::mapped_file>(), {}),
               BUG_exception_shell_t);
}

// The descriptor and the mapping are one file, held while any span of it lives; a span that reaches past the file
// would read past the mapping, so it is refused before any request exists.
// A file span holds no bytes in memory: its text is read through the descriptor.
std::vector<std::string> span_texts(const request_queue& queue) {
  // Reads each span's full length from its offset 0, which is taken relative to the span and not
  // to the file.
  std::vector<std::string> texts;
  for (const request_queue::request* r = queue.head(); r != nullptr; r = r->next()) {
    std::string text(static_cast<std::size_t>(r->as_file()->length()), '\0');
    EXPECT_TRUE(r->as_file()->read(0, &text[0], text.size()));
    texts.push_back(text);
  }
  return texts;
}

// The first span covers bytes 2 to 6 and the second the whole file; dropping opened shows the
// requests keep the file open.
TEST(request_queue, file_span_shares_the_open_file_and_stays_inside_it) {
  temp_file_t file("0123456789");
  auto opened = boost::make_shared<io::served_file>(file.path());
  completions_t done;
  {
    request_queue queue = request_queue::from_file(opened, 2, 5, done.of(1));
    queue.append(request_queue::from_file(opened, done.of(2)));
    opened.reset();
    EXPECT_EQ(span_texts(queue), (std::vector<std::string>{"23456", "0123456789"}));
    const io::request_from_file* span = queue.head()->as_file();
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->offset(), 2u);
    char first = 0;
    // Reading the span's own descriptor at its offset gives '2', so offset is a position in the
    // real file.
    EXPECT_EQ(::pread(span->descriptor(), &first, 1, static_cast<off_t>(span->offset())), 1);
    EXPECT_EQ(first, '2');
  }
  EXPECT_EQ(done.seen, (std::vector<std::pair<int, bool>>{{1, false}, {2, false}}));

  const auto ten = boost::make_shared<io::served_file>(file.path());
  // Each of these reaches past the 10-byte file: 11 bytes from 0, a start at 11, one byte from the
  // end, and a length whose end cannot fit in 64 bits.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> outside = {
      {0, 11}, {11, 0}, {10, 1}, {1, std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& span : outside) {
    SCOPED_TRACE(std::to_string(span.first) + "+" + std::to_string(span.second));
    EXPECT_THROW(request_queue::from_file(ten, span.first, span.second, done.of(3)), BUG_exception_shell_t);
  }
  EXPECT_EQ(done.seen.size(), 2u) << "a refused span runs no completion";
  // A zero-length span at the very end, offset 10, is accepted and reads as empty.
  EXPECT_EQ(span_texts(request_queue::from_file(ten, 10, 0, {})), std::vector<std::string>{""});
}

// Completions 2 and 4 throw, yet 1, 3 and 5 still run in order. Each failure logs an ERR header
// line followed by its message, and a thrown int is reported as a general error.
TEST(request_queue, failing_completion_is_reported_and_the_rest_still_run) {
  log_capture_t log;
  completions_t done;
  {
    request_queue queue = request_queue::from_const_data("a", done.of(1));
    queue.append(request_queue::from_const_data("b", [](bool) { throw std::runtime_error("callback broke"); }));
    queue.append(request_queue::from_const_data("c", done.of(3)));
    queue.append(request_queue::from_const_data("d", [](bool) { throw 42; }));
    queue.append(request_queue::from_const_data("e", done.of(5)));
  }
  EXPECT_EQ(done.seen, (std::vector<std::pair<int, bool>>{{1, false}, {3, false}, {5, false}}));

  std::vector<std::string> lines = log.lines();
  int first = log.find_ending("[Request] Request callback handler has failed because of ");
  ASSERT_GE(first, 0);
  EXPECT_NE(lines.at(first).find(" ERR "), std::string::npos);
  EXPECT_TRUE(log_capture_t::ends_with(lines.at(first + 1), "  callback broke"));
  bool general = false;
  for (size_t i = first + 2; i + 1 < lines.size(); ++i)
    general |= log_capture_t::ends_with(lines[i], "[Request] Request callback handler has failed because of ") &&
               log_capture_t::ends_with(lines[i + 1], "  general error");
  EXPECT_TRUE(general);
}

}  // namespace
