#include "io/proto/output_batcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/proto/transformation_layer.h"

namespace {

using io::output_batcher;
using io::request_queue;
typedef std::vector<std::string> texts_t;

std::string bytes_of(const request_queue& queue) {
  std::string text;
  for (boost::asio::const_buffer b : queue) text.append(static_cast<const char*>(b.data()), b.size());
  return text;
}

// Brackets every request it encodes and ends each flush with "|" when it encoded anything since the last one, so a
// batch shows which bytes went through the filter and where the chain was flushed.
class bracket_filter : public io::transformation_layer::outcoming_filter {
 public:
  explicit bracket_filter(char open = '[', char close = ']') : open_(open), close_(close) {}

  request_queue process(request_queue& in) override {
    request_queue out;
    for (request_queue::request* r = in.head(); r; r = r->next()) {
      boost::asio::const_buffer b = r->const_buffer();
      const std::string text = open_ + std::string(static_cast<const char*>(b.data()), b.size()) + close_;
      out.append(request_queue::from_cloned_data(text.data(), text.size(), request_queue::callback_type()));
      if (r->has_callback()) r->move_callback_to(*out.tail());
      dirty_ = true;
      ++pieces_;
    }
    return out;
  }
  request_queue flush() override {
    if (!dirty_) return request_queue();
    dirty_ = false;
    return request_queue::from_cloned_data("|", request_queue::callback_type());
  }
  const char* name() const override { return "bracket filter"; }
  int pieces() const { return pieces_; }

 private:
  char open_, close_;
  bool dirty_ = false;
  int pieces_ = 0;
};

// A connection that keeps what it is handed; the test completes the writes.
struct batcher_fixture : ::testing::Test, output_batcher::owner_iface {
  std::vector<std::pair<std::string, std::uint64_t>> writes;
  std::vector<std::string> joined;
  std::vector<std::string> completions;
  std::vector<bool> backlog_told;
  std::vector<request_queue> in_flight;
  // What the listener does when told, and how deep the tellings nest.
  std::function<void(bool over)> when_told;
  int telling_depth = 0;
  int deepest_telling = 0;

  std::unique_ptr<output_batcher> batcher;

  void start(std::size_t chunk_size, std::size_t gather_limit = 0, std::uint64_t high_water_mark = 0) {
    output_batcher::limits limits;
    limits.chunk_size = chunk_size;
    limits.gather_limit = gather_limit;
    limits.high_water_mark = high_water_mark;
    batcher.reset(new output_batcher(limits, *this));
  }

  void write_batch(request_queue&& batch, std::uint64_t ticket) override {
    writes.emplace_back(bytes_of(batch), ticket);
    in_flight.push_back(std::move(batch));
  }
  void on_filter_joined(const output_batcher::filter_ptr& filter) override { joined.push_back(filter->name()); }
  void on_backlog(bool over) override {
    backlog_told.push_back(over);
    deepest_telling = std::max(deepest_telling, ++telling_depth);
    if (when_told) when_told(over);
    --telling_depth;
  }

  request_queue command(const std::string& text, const std::string& id = std::string()) {
    request_queue::callback_type done;
    if (!id.empty()) done = [this, id](bool sent) { completions.push_back(id + (sent ? ":sent" : ":unsent")); };
    return request_queue::from_cloned_data(text.data(), text.size(), done);
  }

  void send(const std::string& text, const std::string& id = std::string()) { batcher->send(command(text, id)); }

  void add_filter(const output_batcher::filter_ptr& filter) {
    batcher->enqueue_filter(filter);
    batcher->pump();
  }

  // What the transport does after a whole batch was written.
  void complete_last() {
    ASSERT_FALSE(writes.empty());
    request_queue batch = std::move(in_flight.back());
    batch.mark_sent();
    batch.clear();
    batcher->write_done(writes.back().second, true);
  }

  texts_t written() const {
    texts_t texts;
    for (const auto& w : writes) texts.push_back(w.first);
    return texts;
  }
};

TEST_F(batcher_fixture, a_long_filtered_request_goes_out_in_pieces_and_completes_after_its_last_one) {
  start(8192);
  add_filter(boost::make_shared<bracket_filter>());
  send(std::string(20000, 'x'), "long");
  ASSERT_EQ(1u, writes.size());
  complete_last();
  complete_last();
  EXPECT_TRUE(completions.empty());
  complete_last();
  std::vector<std::size_t> sizes;
  for (const std::string& w : written()) sizes.push_back(w.size());
  // Each piece with its brackets and the flush mark.
  EXPECT_EQ((std::vector<std::size_t>{8195, 8195, 3619}), sizes);
  EXPECT_EQ(texts_t{"long:sent"}, completions);
  EXPECT_FALSE(batcher->writing());
}

// Relayed commands are a few bytes in several requests each: a run of them leaves as one copy of their bytes, while a
// large request goes as it is, and each request completes once, sent, when the write is done.
TEST_F(batcher_fixture, runs_of_small_requests_leave_as_one_buffer_and_complete_once_written) {
  start(0);
  send("first", "first");
  std::string expected;
  texts_t gathered;
  const auto enqueue = [&](const std::string& text, const std::string& id) {
    batcher->enqueue(command(text, id));
    expected += text;
    gathered.push_back(id + ":sent");
  };
  for (int i = 0; i < 200; ++i) enqueue("c" + std::to_string(i) + " ", "c" + std::to_string(i));
  enqueue(std::string(output_batcher::small_request_size, 'b'), "big");
  enqueue("tail ", "tail");
  enqueue("end", "end");
  batcher->pump();
  complete_last();
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(expected, writes.back().first);
  std::vector<std::size_t> buffers;
  for (boost::asio::const_buffer b : in_flight.back()) buffers.push_back(b.size());
  EXPECT_EQ((std::vector<std::size_t>{expected.find('b'), output_batcher::small_request_size, 8}), buffers);
  EXPECT_EQ(texts_t{"first:sent"}, completions) << "nothing completes before its write is done";
  complete_last();
  texts_t done(completions.begin() + 1, completions.end());
  std::sort(done.begin(), done.end());
  std::sort(gathered.begin(), gathered.end());
  EXPECT_EQ(gathered, done);
  EXPECT_TRUE(batcher->idle());
}

TEST_F(batcher_fixture, unfiltered_requests_go_out_whole_and_gather_up_to_the_limit) {
  struct case_t {
    std::size_t gather;
    texts_t commands;
    texts_t writes;
  };
  const std::string big(20000, 'b');
  const std::vector<case_t> cases = {
      // Exactly the limit closes the write.
      {4, {"abcd", "ef"}, {"abcd", "ef"}},
      // A write closes once it reaches the limit, with the request that reached it.
      {4, {"ab", "cde", "f"}, {"abcde", "f"}},
      // Nothing is cut, however far a request goes past the limit (the chunk size is for filtered bytes only).
      {4, {"a", big, "c"}, {"a" + big, "c"}},
      // Without a limit the whole pending output is one write.
      {0, {"a", big, "c"}, {"a" + big + "c"}},
  };
  for (const case_t& c : cases) {
    writes.clear();
    in_flight.clear();
    completions.clear();
    start(4, c.gather);
    // An empty write goes first, so that every command queues up behind it.
    send("");
    for (std::size_t i = 0; i < c.commands.size(); ++i) send(c.commands[i], std::to_string(i));
    EXPECT_EQ(1u, writes.size()) << "one write in flight at a time";
    while (batcher->writing()) complete_last();
    texts_t expected{""};
    expected.insert(expected.end(), c.writes.begin(), c.writes.end());
    EXPECT_EQ(expected, written()) << c.gather;
    EXPECT_EQ(c.commands.size(), completions.size()) << c.gather;
  }
}

TEST_F(batcher_fixture, a_request_is_written_from_its_own_bytes_without_a_filter) {
  start(8192, 1024 * 1024);
  static const char text[] = "mapped file stand-in";
  batcher->send(request_queue::from_const_data(text, request_queue::callback_type()));
  ASSERT_EQ(1u, in_flight.size());
  EXPECT_EQ(static_cast<const void*>(text), in_flight.back().head()->const_buffer().data()) << "never copied";
}

TEST_F(batcher_fixture, filtered_pieces_fill_a_batch_and_the_chain_is_flushed_at_its_end) {
  start(4);
  add_filter(boost::make_shared<bracket_filter>());
  EXPECT_EQ(texts_t{"bracket filter"}, joined);
  send("ab", "first");
  send("cdefgh", "second");
  while (batcher->writing()) complete_last();
  // "[ab]" alone reaches the limit; the second request is cut into two pieces of four.
  EXPECT_EQ((texts_t{"[ab]|", "[cdef]|", "[gh]|"}), written());
  EXPECT_EQ((texts_t{"first:sent", "second:sent"}), completions);
}

TEST_F(batcher_fixture, chained_filters_apply_in_the_order_added) {
  start(0);
  add_filter(boost::make_shared<bracket_filter>('[', ']'));
  add_filter(boost::make_shared<bracket_filter>('<', '>'));
  send("x");
  // The second filter encodes the first one's output and its flush, then flushes itself.
  EXPECT_EQ(texts_t{"<[x]><|>|"}, written());
}

// A switch while output is queued and a write is in flight: the bytes before it leave as they were, the ones after
// it through the new filter, and nothing is dropped.
TEST_F(batcher_fixture, a_filter_applies_exactly_to_what_is_queued_after_it_even_with_a_write_in_flight) {
  start(8192);
  send("0 A\r\n", "A");
  send("1 B\r\n", "B");
  batcher->enqueue_and_add_filter(command("2 AUTHORIZE OK\r\n", "switch"), boost::make_shared<bracket_filter>());
  batcher->pump();
  EXPECT_TRUE(joined.empty()) << "the filter waits for the bytes before it";
  send("3 C\r\n", "C");
  complete_last();
  EXPECT_EQ((texts_t{"0 A\r\n", "1 B\r\n2 AUTHORIZE OK\r\n[3 C\r\n]|"}), written());
  EXPECT_EQ(texts_t{"bracket filter"}, joined);
  EXPECT_EQ(1u, batcher->filter_count());
  complete_last();
  EXPECT_EQ((texts_t{"A:sent", "B:sent", "switch:sent", "C:sent"}), completions);
  send("4 D\r\n");
  EXPECT_EQ("[4 D\r\n]|", written().back());
}

// Filtered output is encoded one batch ahead of the write in flight; a filter that joins meanwhile still starts
// exactly behind the bytes queued before it.
TEST_F(batcher_fixture, a_batch_encoded_ahead_keeps_the_switch_point) {
  start(4);
  auto first = boost::make_shared<bracket_filter>();
  add_filter(first);
  send("abcd", "1");
  send("efgh", "2");
  EXPECT_EQ(1u, writes.size());
  EXPECT_EQ(2, first->pieces()) << "a whole batch waited behind the write, so it is already encoded";
  batcher->enqueue_and_add_filter(command("ijkl", "3"), boost::make_shared<bracket_filter>('<', '>'));
  send("mn", "4");
  while (batcher->writing()) complete_last();
  EXPECT_EQ((texts_t{"[abcd]|", "[efgh]|", "[ijkl]|", "<[mn]><|>|"}), written());
  EXPECT_EQ((texts_t{"1:sent", "2:sent", "3:sent", "4:sent"}), completions);
}

// The owner hears of a filter as the bytes ahead of it go to the write, not as their batch is encoded ahead of it:
// only then can the peer read them.
TEST_F(batcher_fixture, a_filter_is_told_as_the_write_of_the_bytes_ahead_of_it_starts) {
  start(4);
  add_filter(boost::make_shared<bracket_filter>());
  EXPECT_EQ(texts_t{"bracket filter"}, joined) << "nothing ahead of it";
  send("abcd");
  batcher->enqueue_and_add_filter(command("efgh"), boost::make_shared<bracket_filter>('<', '>'));
  batcher->pump();
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(texts_t{"bracket filter"}, joined) << "encoded ahead, not yet written";
  complete_last();
  EXPECT_EQ((texts_t{"[abcd]|", "[efgh]|"}), written());
  EXPECT_EQ((texts_t{"bracket filter", "bracket filter"}), joined);
}

TEST_F(batcher_fixture, a_second_filter_joins_behind_a_flush_of_the_chain_before_it) {
  start(0);
  add_filter(boost::make_shared<bracket_filter>('[', ']'));
  send("a");
  send("b");
  add_filter(boost::make_shared<bracket_filter>('<', '>'));
  send("c");
  complete_last();
  // "b" is decodable by the peer before the second filter takes over.
  EXPECT_EQ((texts_t{"[a]|", "[b]|<[c]><|>|"}), written());
}

TEST_F(batcher_fixture, reset_drops_queued_and_in_flight_requests_and_ignores_the_old_completion) {
  start(8192);
  send("in flight", "flying");
  send("queued", "queued");
  batcher->enqueue_and_add_filter(command("switch", "switch"), boost::make_shared<bracket_filter>());
  batcher->pump();
  const std::uint64_t old_ticket = writes.back().second;
  batcher->reset();
  EXPECT_FALSE(batcher->writing());
  EXPECT_EQ(0u, batcher->filter_count()) << "a filter that never joined goes with its bytes";
  EXPECT_EQ((texts_t{"queued:unsent", "switch:unsent"}), completions);
  // The transport of the dropped connection still holds its batch; releasing it unsent ends its completion.
  in_flight.clear();
  EXPECT_EQ((texts_t{"queued:unsent", "switch:unsent", "flying:unsent"}), completions);

  send("next", "next");
  ASSERT_EQ(2u, writes.size());
  batcher->write_done(old_ticket, true);
  EXPECT_TRUE(batcher->writing()) << "a late completion must not end the new write";
  batcher->write_done(old_ticket, false);
  EXPECT_TRUE(batcher->writing()) << "nor may a late failure drop it";
  complete_last();
  EXPECT_EQ("next:sent", completions.back());
}

// The transport drops a batch it cannot write (no connection yet, or a failed write): what is queued goes unsent
// and the next connection writes again instead of waiting for ever behind the lost batch.
TEST_F(batcher_fixture, an_unwritten_batch_releases_the_output_unsent_and_the_next_send_writes) {
  start(8192);
  send("before connect", "early");
  send("also early", "queued");
  batcher->write_done(writes.back().second, false);
  EXPECT_FALSE(batcher->writing());
  EXPECT_EQ((texts_t{"queued:unsent"}), completions) << "the dropped batch itself is the transport's to release";
  in_flight.clear();
  EXPECT_EQ((texts_t{"queued:unsent", "early:unsent"}), completions);
  send("after connect", "late");
  EXPECT_EQ("after connect", written().back());
  complete_last();
  EXPECT_EQ("late:sent", completions.back());
}

TEST_F(batcher_fixture, the_backlog_is_told_once_over_the_mark_and_once_below_half_of_it) {
  // Each "123456" costs its bytes and its request: two cross the mark, one alone is not below half of it.
  const std::uint64_t one = 6 + output_batcher::request_overhead;
  start(8192, 0, 2 * one - 2);
  send("123456");
  EXPECT_TRUE(backlog_told.empty());
  send("123456");
  EXPECT_EQ(std::vector<bool>{true}, backlog_told) << "two waiting";
  EXPECT_EQ(2 * one, batcher->backlog());
  complete_last();
  EXPECT_EQ(std::vector<bool>{true}, backlog_told) << "one still waiting, not below half the mark";
  complete_last();
  EXPECT_EQ((std::vector<bool>{true, false}), backlog_told);
  EXPECT_EQ(0u, batcher->backlog());

  send(std::string(2 * one, 'x'));
  ASSERT_EQ((std::vector<bool>{true, false, true}), backlog_told);
  batcher->reset();
  EXPECT_EQ((std::vector<bool>{true, false, true, false}), backlog_told) << "a reset empties the backlog";
}

// An idle batcher without filters frees its queues; what a completion of the reset sends makes them again. A ticket
// from before the reset stays stale all the same, and the backlog is told one call at a time, in order.
TEST_F(batcher_fixture, a_reset_that_frees_the_state_keeps_old_tickets_stale_and_the_telling_in_order) {
  // "retry" alone fills a write; "flying" alone crosses the mark, "retry" alone does not.
  const std::uint64_t with_completion = output_batcher::request_overhead + output_batcher::completion_overhead;
  start(8192, 5, 11 + with_completion - 5);
  send("12345678901", "flying");
  const std::uint64_t old_ticket = writes.back().second;
  batcher->enqueue(request_queue::from_cloned_data("queued", [this](bool sent) {
    if (!sent) send("retry", "retry");
  }));
  when_told = [this](bool over) {
    if (!over) send("abcdefghijk", "again");
  };
  batcher->reset();
  // "retry" went out from the completion; "again", sent while the drop was told, crossed the mark once more.
  EXPECT_EQ((texts_t{"12345678901", "retry"}), written());
  EXPECT_EQ((std::vector<bool>{true, false, true}), backlog_told);
  EXPECT_EQ(1, deepest_telling) << "a telling from inside the listener nested";
  EXPECT_EQ(16 + 2 * with_completion, batcher->backlog());
  const std::uint64_t new_ticket = writes.back().second;
  EXPECT_NE(old_ticket, new_ticket);

  when_told = nullptr;
  batcher->write_done(old_ticket, true);
  batcher->write_done(old_ticket, false);
  EXPECT_TRUE(batcher->writing()) << "a completion from before the reset ended a write after it";
  EXPECT_EQ(16 + 2 * with_completion, batcher->backlog());
  while (batcher->writing()) complete_last();
  EXPECT_EQ((texts_t{"12345678901", "retry", "abcdefghijk"}), written());
  EXPECT_EQ((std::vector<bool>{true, false, true, false}), backlog_told);
  EXPECT_TRUE(batcher->idle());

  // Again once nothing is left to free.
  batcher->write_done(old_ticket, true);
  send("next", "next");
  EXPECT_TRUE(batcher->writing());
  batcher->write_done(old_ticket, false);
  EXPECT_TRUE(batcher->writing());
  complete_last();
  EXPECT_EQ((texts_t{"retry:sent", "again:sent", "next:sent"}), completions);
}

// Refuses its trigger text, as an encoder that fails on its input.
class refusing_filter : public bracket_filter {
 public:
  request_queue process(request_queue& in) override {
    for (request_queue::request* r = in.head(); r; r = r->next()) {
      boost::asio::const_buffer b = r->const_buffer();
      if (std::string(static_cast<const char*>(b.data()), b.size()) == "bad") throw std::runtime_error("refused");
    }
    return bracket_filter::process(in);
  }
};

// The batch a failing filter left half made must not go out with the next pump of another thread; the reset that
// follows the failure releases its requests unsent.
TEST_F(batcher_fixture, nothing_is_written_after_a_filter_failed_until_the_reset) {
  start(4);
  add_filter(boost::make_shared<refusing_filter>());
  send("abcd", "first");
  batcher->enqueue(command("bad", "bad"));
  EXPECT_THROW(complete_last(), std::runtime_error);
  send("more", "more");
  EXPECT_EQ(texts_t{"[abcd]|"}, written()) << "no write after the failure";
  batcher->reset();
  EXPECT_EQ((texts_t{"first:sent", "bad:unsent", "more:unsent"}), completions);
  send("next", "next");
  EXPECT_EQ("[next]|", written().back()) << "the reset ends it";
}

TEST_F(batcher_fixture, removing_filters_leaves_later_output_plain) {
  start(0);
  add_filter(boost::make_shared<bracket_filter>());
  send("a");
  complete_last();
  batcher->reset();
  batcher->remove_filters();
  send("b");
  EXPECT_EQ((texts_t{"[a]|", "b"}), written());
}

}  // namespace
