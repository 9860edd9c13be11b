// What a link holds in memory stays bounded whatever its peer does: a peer that asks without reading the answers
// stops being read once they back up, and bodies collected in memory share one budget, which admits each whole at its
// first byte; the links whose bodies do not fit wait before they read, in arrival order, and their wait is never
// held against them. A body silent for the stall time while its link may be read ends its link.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/proto/body_budget.h"
#include "io/proto/cmd_builder.h"
#include "io/proto/text_protocol_layer.h"
#include "io/proto/zlib_filters.h"
#include "io/transport_layer.h"
#include "stack_fixture.h"
#include "support/eventually.h"
#include "support/run_on.h"
#include "support/socket_limits.h"
#include "text_protocol_layer_test_access.h"

namespace {

using boost::asio::ip::tcp;
using io::proto::body_budget_t;
using namespace stack_test;

// A budget as the connections take one: it must outlive every connection that reads through it, as the process-wide
// one does, so the test program keeps it to its end.
std::shared_ptr<body_budget_t> lasting_budget(std::uint64_t limit) {
  static std::mutex kept_mutex;
  static std::vector<std::shared_ptr<body_budget_t>> kept;
  const auto budget = std::make_shared<body_budget_t>(limit);
  const std::lock_guard<std::mutex> lock(kept_mutex);
  kept.push_back(budget);
  return budget;
}

void raise_to(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

// Takes a body as a handler's writer does; one with a stall of its own is left alone by the link's.
class counting_writer_t : public io::proto::body_writer_iface {
 public:
  explicit counting_writer_t(bool own_stall) : own_stall_(own_stall) {}
  void append_impl(const char*, std::uint64_t size) override { taken += size; }
  bool has_own_stall() const override { return own_stall_; }

  std::atomic<std::uint64_t> taken{0};

 private:
  const bool own_stall_;
};

// Answers every command on the link that asked, as the proxy answers "PING" or "ARQ_UPDATE", and notes the largest
// output backlog and the largest use of the body budget it sees. Runs on the link's strand. Like a handler, it may cap
// one command's body or hand it to a writer.
class answering_sink_t : public io::proto::text_protocol_layer_events {
 public:
  answering_sink_t(std::size_t answer_size, std::shared_ptr<body_budget_t> budget)
      : answer_(answer_size, 'a'), budget_(std::move(budget)) {}

  void watch(const boost::shared_ptr<text_protocol_layer>& layer, const boost::shared_ptr<answering_sink_t>& self) {
    layer_ = layer;
    layer->set_events(self);
  }

  void on_connected(const boost::system::error_code&) override {}
  void on_disconnected() override { disconnected = true; }
  void on_command_header(std::uint32_t, const std::string& name, const boost::optional<std::uint64_t>&,
                         const io::proto::params_range&) override {
    const boost::shared_ptr<text_protocol_layer> layer = layer_.lock();
    if (!layer) return;
    if (name == capped_name) layer->cap_body(cap);
    if (writer && name == writer_name) layer->set_custom_writer(writer);
  }
  void on_body_progress(std::uint64_t, std::uint64_t received) override {
    if (budget_) raise_to(peak_budget, budget_->used());
    body_received = received;
    if (hold_at_body.exchange(false))
      if (const boost::shared_ptr<text_protocol_layer> layer = layer_.lock()) layer->pause_reading();
  }
  void on_command(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                  const io::proto::params_range&, std::vector<char>& body) override {
    // Counted first: a reader that sees the command sees its bytes.
    body_bytes += body.size();
    finished_at = ++finishes_;
    ++commands;
    if (answer_.empty()) return;
    const boost::shared_ptr<text_protocol_layer> layer = layer_.lock();
    if (!layer) return;
    layer->send(io::proto::cmd_builder_t("ANSWER", true).body(answer_).finish());
    raise_to(peak_backlog, layer->output_backlog());
  }
  void on_raw_data(request_queue&) override {}
  void on_violation(const char* text) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    violation_text = text;
    ++violations;
  }
  std::string violation() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return violation_text;
  }

  std::atomic<std::uint64_t> commands{0};
  std::atomic<std::uint64_t> body_received{0};
  // Where the link's last command came among the commands of every link.
  std::atomic<std::uint64_t> finished_at{0};
  std::atomic<bool> disconnected{false};
  std::atomic<std::uint64_t> body_bytes{0};
  std::atomic<std::uint64_t> peak_backlog{0};
  std::atomic<std::uint64_t> peak_budget{0};
  std::atomic<int> violations{0};
  // Set before the link reads.
  std::string capped_name;
  std::uint64_t cap = 0;
  std::string writer_name;
  boost::shared_ptr<counting_writer_t> writer;
  // Holds the link back in the turn that brings its first body bytes, so that no stall time passes before the hold.
  std::atomic<bool> hold_at_body{false};

 private:
  static inline std::atomic<std::uint64_t> finishes_{0};
  const std::string answer_;
  const std::shared_ptr<body_budget_t> budget_;
  boost::weak_ptr<text_protocol_layer> layer_;
  std::mutex mutex_;
  std::string violation_text;
};

// Blocking writes from a thread of the test; a shutdown of the socket ends them.
void write_all(int fd, const std::string& bytes, std::atomic<std::uint64_t>& written) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1 << 16), MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
    written += static_cast<std::uint64_t>(n);
  }
}

// Unnumbered lines whose bodies count against budget.
io::proto::text_protocol_layer_options unnumbered_on(const std::shared_ptr<body_budget_t>& budget) {
  io::proto::text_protocol_layer_options options;
  options.sequence_numbers = false;
  options.body_budget = budget;
  return options;
}

// The header of a command with a body of size bytes and the first sent bytes of that body.
std::string body_part(const std::string& name, std::size_t size, std::size_t sent, unsigned seed = 1) {
  return name + " T" + std::to_string(size) + "\r\n" + pattern(sent, seed);
}

std::string whole_command(const std::string& name, std::size_t size, unsigned seed = 1) {
  return body_part(name, size, size, seed) + "\r\n";
}

class read_bounds : public stack_fixture {
 protected:
  struct link_t {
    tcp::socket peer;
    boost::shared_ptr<answering_sink_t> sink;
    boost::shared_ptr<text_protocol_layer> layer;
  };

  // Writes a byte at a time to a link whose body is under way, each step once the link has read the one before, until
  // stopped or the link stops reading.
  class holder_drip_t {
   public:
    holder_drip_t(link_t& link, std::uint64_t received, std::chrono::milliseconds step)
        : thread_([this, &link, received, step] {
            std::atomic<std::uint64_t> dripped{0};
            for (std::uint64_t sent = 1; !stopped_; ++sent) {
              std::this_thread::sleep_for(step);
              write_all(link.peer.native_handle(), "x", dripped);
              if (dripped != sent) return;
              if (!test_support::eventually(
                      [&] { return stopped_ || link.sink->body_received.load() >= received + sent; }))
                return;
            }
          }) {}
    ~holder_drip_t() { stop(); }
    void stop() {
      stopped_ = true;
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::atomic<bool> stopped_{false};
    std::thread thread_;
  };

  // A layer that takes the accepted end of a socket the test writes to by hand.
  link_t& add_link(const io::proto::text_protocol_layer_options& options, std::size_t answer_size) {
    links_.push_back(std::unique_ptr<link_t>(new link_t{tcp::socket(test_loop_), nullptr, nullptr}));
    link_t& link = *links_.back();
    link.sink = boost::make_shared<answering_sink_t>(answer_size, options.body_budget);
    link.layer = text_protocol_layer::create(pool.io_service(), options);
    link.sink->watch(link.layer, link.sink);
    tcp::acceptor acceptor(test_loop_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    link.peer.connect(acceptor.local_endpoint());
    auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(pool.io_service());
    acceptor.accept(*accepted);
    link.layer->attach(accepted);
    return link;
  }

  // Writes bytes to the link's peer from a thread of its own; the count of bytes written stays with the fixture.
  std::atomic<std::uint64_t>& write_from_thread(link_t& link, std::string bytes) {
    written_.emplace_back(0);
    std::atomic<std::uint64_t>& count = written_.back();
    writers_.emplace_back(
        [&count, fd = link.peer.native_handle(), bytes = std::move(bytes)] { write_all(fd, bytes, count); });
    return count;
  }

  // A new link whose peer sent the first held bytes of a body of length and stops there, once they are in: the body
  // holds its length of the budget until its link ends. Null when they never come in.
  link_t* holding(const io::proto::text_protocol_layer_options& options, const std::string& name, std::size_t length,
                  std::size_t held) {
    link_t& holder = add_link(options, 0);
    write_from_thread(holder, body_part(name, length, held));
    if (!test_support::eventually([&] { return holder.sink->body_received.load() == held; })) return nullptr;
    return &holder;
  }

  // Every writer is done or blocked because nothing reads its bytes.
  bool writes_settled() {
    for (const std::atomic<std::uint64_t>& count : written_)
      if (!test_support::settles(count)) return false;
    return true;
  }

  // The writers use what the test body holds: they end with it, whichever way it leaves.
  struct writers_end_t {
    read_bounds& fixture;
    ~writers_end_t() { fixture.end_writers(); }
  };

  void end_writers() {
    boost::system::error_code ignored;
    for (const std::unique_ptr<link_t>& link : links_) link->peer.shutdown(tcp::socket::shutdown_both, ignored);
    for (std::thread& writer : writers_) writer.join();
    writers_.clear();
  }

  void TearDown() override {
    end_writers();
    for (const std::unique_ptr<link_t>& link : links_)
      test_support::run_on(link->layer->strand(), [&link] { link->layer->disconnect(); });
  }

  boost::asio::io_context test_loop_;
  std::vector<std::unique_ptr<link_t>> links_;
  std::deque<std::atomic<std::uint64_t>> written_;
  std::vector<std::thread> writers_;
};

// A peer that asks again and again and never reads: the answers back up on its own link, which then is not read,
// so the output stays within the mark and what one read's requests can add to it; the peer's writes stall.
TEST_F(read_bounds, a_peer_that_never_reads_its_answers_stops_being_read) {
  io::proto::text_protocol_layer_options options;
  options.sequence_numbers = false;
  options.output_high_water_mark = 256 * 1024;
  constexpr std::size_t answer_size = 64;
  link_t& link = add_link(options, answer_size);

  const std::string ask = "ASK N\r\n";
  // Twice what the sockets' buffers can hold once autotuned (a loaded machine grows them fully); unbounded, the
  // answers to these would take ten times that.
  const std::size_t flood = 2 * test_support::loopback_link_capacity();
  std::string asks;
  asks.reserve(flood + ask.size());
  while (asks.size() < flood) asks += ask;
  std::atomic<std::uint64_t> written{0};
  const writers_end_t writers_end{*this};
  writers_.emplace_back([&] { write_all(link.peer.native_handle(), asks, written); });

  // The answers reach the mark, which stops the reading; only then may the writes stall.
  ASSERT_TRUE(test_support::eventually([&] {
    return link.sink->peak_backlog.load() >= options.output_high_water_mark;
  })) << "the answers never backed up";
  ASSERT_TRUE(test_support::settles(written));
  EXPECT_LT(written.load(), asks.size()) << "every request was read although no answer was";
  // An answer's bytes and its three requests: header, body and the body's line end.
  const std::uint64_t answer_cost = answer_size + 20 + 3 * io::output_batcher::request_overhead;
  const std::uint64_t one_read = io::transport_layer::max_read_size / ask.size() + 1;
  EXPECT_LE(link.sink->peak_backlog.load(), options.output_high_water_mark + one_read * answer_cost);
  EXPECT_EQ(0, link.sink->violations.load());
}

// Six peers each send most of a body and hold back its end: each body is admitted whole at its first byte, so one
// at a time reads while the others wait having read none of theirs, and the budget never holds more than one body.
// Once the ends come, every body arrives whole, one after another.
TEST_F(read_bounds, bodies_of_several_links_share_one_budget_and_all_finish) {
  constexpr std::uint64_t limit = 2 * 1024 * 1024;
  const auto budget = lasting_budget(limit);
  io::proto::text_protocol_layer_options options = unnumbered_on(budget);
  constexpr int links = 6;
  constexpr std::size_t body_size = 2 * 1024 * 1024;
  constexpr std::size_t held_back = 128 * 1024;
  const std::string command = whole_command("BIG", body_size, 3);
  const std::string first = command.substr(0, command.size() - held_back);
  const std::string last = command.substr(first.size());
  std::atomic<bool> send_ends{false};
  std::vector<std::atomic<std::uint64_t>> written(links);
  const writers_end_t writers_end{*this};
  for (int i = 0; i < links; ++i) {
    link_t& link = add_link(options, 0);
    writers_.emplace_back([&, i, fd = link.peer.native_handle()] {
      write_all(fd, first, written[i]);
      if (test_support::eventually([&] { return send_ends.load(); })) write_all(fd, last, written[i]);
    });
  }

  ASSERT_TRUE(test_support::eventually([&] { return budget->waiting() == links - 1; })) << budget->waiting();
  EXPECT_EQ(body_size, budget->used());
  const auto reading = [&] {
    int count = 0;
    for (const std::unique_ptr<link_t>& link : links_) count += link->sink->body_received.load() != 0 ? 1 : 0;
    return count;
  };
  // The admitted body's first bytes may still be on their way up.
  EXPECT_TRUE(test_support::eventually([&] { return reading() != 0; }));
  EXPECT_EQ(1, reading()) << "only the admitted body reads";

  send_ends = true;
  for (int i = 0; i < links; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(test_support::eventually([&] { return links_[i]->sink->commands.load() == 1; }));
    EXPECT_EQ(body_size, links_[i]->sink->body_bytes.load());
    EXPECT_LE(links_[i]->sink->peak_budget.load(), body_size);
  }
  EXPECT_TRUE(test_support::eventually([&] { return budget->used() == 0; })) << budget->used();
}

// A body is charged its whole length from its first byte, and a link that ends inside it gives that back.
TEST_F(read_bounds, a_link_that_ends_inside_a_body_gives_its_bytes_back) {
  const auto budget = lasting_budget(64 * 1024 * 1024);
  io::proto::text_protocol_layer_options options = unnumbered_on(budget);
  link_t& link = add_link(options, 0);
  const std::string part = "BIG T1000000\r\n" + std::string(300000, 'b');
  std::atomic<std::uint64_t> written{0};
  write_all(link.peer.native_handle(), part, written);
  ASSERT_TRUE(test_support::eventually([&] { return link.sink->body_received.load() == 300000; }));
  EXPECT_EQ(1000000u, budget->used());
  link.peer.close();
  EXPECT_TRUE(test_support::eventually([&] { return budget->used() == 0; })) << budget->used();
}

// Bodies that do not fit wait, in the order they came, reading none of their bytes: a later one that would fit does
// not pass an earlier one that does not. Their wait, far longer than the stall time, is never held against them; the
// holder that goes silent is ended by its own stall, and both waiting bodies then come through.
TEST_F(read_bounds, waiting_bodies_go_in_arrival_order_and_their_wait_is_never_judged) {
  const auto budget = lasting_budget(1 << 20);
  io::proto::text_protocol_layer_options options = unnumbered_on(budget);
  const auto stall = std::chrono::milliseconds(1200);
  options.body_stall_time = boost::posix_time::milliseconds(stall.count());
  const writers_end_t writers_end{*this};
  link_t* const holder = holding(options, "HOLD", 600 << 10, 100 << 10);
  ASSERT_TRUE(holder);
  // The holder keeps its body alive a byte at a time from now on, while the test sets up the waiting bodies and for
  // two stall times after. A step is a tenth of the stall time and waits until the link has read the byte before it:
  // a loaded machine that runs the dripper or the link late still has most of a stall time to spare.
  holder_drip_t drip(*holder, 100 << 10, stall / 10);

  link_t& first = add_link(options, 0);
  write_from_thread(first, whole_command("FIRST", 600 << 10, 2));
  ASSERT_TRUE(test_support::eventually([&] { return budget->waiting() == 1; }));
  link_t& second = add_link(options, 0);
  write_from_thread(second, whole_command("SECOND", 100000, 3));
  ASSERT_TRUE(test_support::eventually([&] { return budget->waiting() == 2; }));

  // The waiting bodies wait all along.
  std::this_thread::sleep_for(2 * stall);
  drip.stop();
  EXPECT_EQ(0u, first.sink->body_received.load());
  EXPECT_EQ(0u, second.sink->body_received.load());
  EXPECT_EQ(0, holder->sink->violations.load());

  ASSERT_TRUE(test_support::eventually([&] { return holder->sink->violations.load() == 1; }));
  EXPECT_EQ("command HOLD body received no byte for 1200 ms", holder->sink->violation());
  EXPECT_TRUE(test_support::eventually([&] { return first.sink->commands.load() == 1; }));
  EXPECT_TRUE(test_support::eventually([&] { return second.sink->commands.load() == 1; }));
  EXPECT_EQ(600u << 10, first.sink->body_bytes.load());
  EXPECT_EQ(100000u, second.sink->body_bytes.load());
  EXPECT_EQ(0, first.sink->violations.load());
  EXPECT_EQ(0, second.sink->violations.load());
}

// A burst of small bodies in one write, while a stopped body holds most of the budget: each small body is admitted,
// read and given back in turn, and every one comes through.
TEST_F(read_bounds, a_burst_of_small_bodies_passes_beside_a_body_that_holds_most_of_the_budget) {
  constexpr std::uint64_t limit = 64 << 10;
  const auto budget = lasting_budget(limit);
  io::proto::text_protocol_layer_options options = unnumbered_on(budget);
  const writers_end_t writers_end{*this};
  ASSERT_TRUE(holding(options, "HOLD", 60 << 10, 1 << 10));

  link_t& burst = add_link(options, 0);
  constexpr int commands = 100;
  std::string bytes;
  for (int i = 0; i < commands; ++i) bytes += whole_command("SMALL", 1000, i);
  write_from_thread(burst, bytes);
  EXPECT_TRUE(test_support::eventually([&] { return burst.sink->commands.load() == commands; }))
      << burst.sink->commands.load();
  EXPECT_EQ(commands * 1000u, burst.sink->body_bytes.load());
  EXPECT_EQ(0, burst.sink->violations.load());
  EXPECT_LE(burst.sink->peak_budget.load(), limit);
}

// A handler that caps its command's body refuses a longer one at its header: a violation naming the command, the
// link ends, and nothing of the body is read or charged.
TEST_F(read_bounds, a_body_longer_than_its_cap_is_refused_before_it_is_read) {
  struct cap_case {
    std::size_t length;
    bool refused;
  };
  for (const cap_case& c : {cap_case{1000, false}, cap_case{1001, true}}) {
    SCOPED_TRACE(c.length);
    const auto budget = lasting_budget(64 << 20);
    link_t& link = add_link(unnumbered_on(budget), 0);
    link.sink->capped_name = "CAPPED";
    link.sink->cap = 1000;
    std::atomic<std::uint64_t> written{0};
    write_all(link.peer.native_handle(), whole_command("CAPPED", c.length), written);
    if (!c.refused) {
      EXPECT_TRUE(test_support::eventually([&] { return link.sink->commands.load() == 1; }));
      EXPECT_EQ(0, link.sink->violations.load());
      continue;
    }
    ASSERT_TRUE(test_support::eventually([&] { return link.sink->violations.load() == 1; }));
    EXPECT_EQ("command CAPPED body of 1001 bytes is longer than the 1000 it may have", link.sink->violation());
    EXPECT_TRUE(test_support::eventually([&] { return link.sink->disconnected.load(); }));
    EXPECT_EQ(0u, link.sink->body_received.load());
    EXPECT_EQ(0u, budget->used());
  }
}

// Peers that leave while their bodies wait for the budget keep their places: once admitted, each body is read from
// what its link holds, also when that is compressed and far shorter than the body it decodes to. One whose peer left
// short of its end is read as far as it goes, never dropped on a guess beforehand.
TEST_F(read_bounds, a_body_waiting_for_the_budget_is_finished_from_what_its_link_holds_once_its_peer_left) {
  const auto budget = lasting_budget(256 << 10);
  io::proto::text_protocol_layer_options options = unnumbered_on(budget);
  const writers_end_t writers_end{*this};
  link_t* const holder = holding(options, "HOLD", 256 << 10, 64 << 10);
  ASSERT_TRUE(holder);

  link_t& whole = add_link(options, 0);
  write_from_thread(whole, whole_command("WHOLE", 48 << 10, 3));
  ASSERT_TRUE(test_support::eventually([&] { return budget->waiting() == 1; }));
  // A body of 1 MiB in a few KiB on the wire: the filter holds most of what the link has.
  link_t& packed = add_link(options, 0);
  test_support::run_on(packed.layer->strand(),
                       [&packed] { packed.layer->add_incoming_filter(boost::make_shared<io::zlib_inflate_filter>()); });
  constexpr std::size_t packed_size = 1 << 20;
  zlib_peer_codec_t codec;
  write_from_thread(packed, codec.deflate_sync("PACKED T" + std::to_string(packed_size) + "\r\n" +
                                               std::string(packed_size, 'z') + "\r\n"));
  ASSERT_TRUE(test_support::eventually([&] { return budget->waiting() == 2; }));
  link_t& short_of_end = add_link(options, 0);
  write_from_thread(short_of_end, body_part("SHORT", 4 << 20, 64 << 10, 2));
  ASSERT_TRUE(test_support::eventually([&] { return budget->waiting() == 3; }));
  ASSERT_TRUE(writes_settled());

  boost::system::error_code ignored;
  for (link_t* const link : {&whole, &packed, &short_of_end}) link->peer.shutdown(tcp::socket::shutdown_send, ignored);
  // What must not happen is given a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(3u, budget->waiting());
  // The holder's pair ends: the bodies come through in their order.
  test_support::run_on(holder->layer->strand(), [holder] { holder->layer->disconnect(); });
  EXPECT_TRUE(test_support::eventually([&] { return whole.sink->commands.load() == 1; }));
  EXPECT_EQ(48u << 10, whole.sink->body_bytes.load());
  EXPECT_TRUE(test_support::eventually([&] { return packed.sink->commands.load() == 1; }));
  EXPECT_EQ(packed_size, packed.sink->body_bytes.load());
  EXPECT_TRUE(test_support::eventually([&] { return short_of_end.sink->body_received.load() == 64u << 10; }));
  EXPECT_EQ(0u, short_of_end.sink->commands.load());
}

// A body that receives nothing for the stall time while its link may be read breaks the framing: one violation
// names the command and the link ends, whether the body goes to memory or to a handler's writer. A writer with a
// stall of its own is left to it, and time the link is held back does not count.
TEST_F(read_bounds, a_body_silent_for_the_stall_time_ends_its_link_unless_the_link_is_held_back) {
  enum class to { memory, writer, writer_with_own_stall };
  struct stall_case {
    const char* what;
    to destination;
    bool held_back;
    bool ends;
  };
  const stall_case cases[] = {
      {"in memory, silent while it may be read", to::memory, false, true},
      {"to a writer, silent while it may be read", to::writer, false, true},
      {"to a writer with its own stall", to::writer_with_own_stall, false, false},
      {"in memory, held back for longer than the stall time", to::memory, true, false},
  };
  for (const stall_case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto budget = lasting_budget(64 << 20);
    io::proto::text_protocol_layer_options options = unnumbered_on(budget);
    options.body_stall_time = boost::posix_time::milliseconds(300);
    link_t& link = add_link(options, 0);
    if (c.destination != to::memory) {
      link.sink->writer_name = "SLOW";
      link.sink->writer = boost::make_shared<counting_writer_t>(c.destination == to::writer_with_own_stall);
    }
    const std::string command = whole_command("SLOW", 1000);
    link.sink->hold_at_body = c.held_back;
    std::atomic<std::uint64_t> written{0};
    write_all(link.peer.native_handle(), command.substr(0, 500), written);
    ASSERT_TRUE(test_support::eventually([&] { return link.sink->body_received.load() > 0; }));
    if (c.ends) {
      ASSERT_TRUE(test_support::eventually([&] { return link.sink->violations.load() == 1; }));
      EXPECT_EQ("command SLOW body received no byte for 300 ms", link.sink->violation());
      EXPECT_TRUE(test_support::eventually([&] { return link.sink->disconnected.load(); }));
      EXPECT_TRUE(test_support::eventually([&] { return budget->used() == 0; })) << budget->used();
      continue;
    }
    // What must not happen is given three stall times.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(0, link.sink->violations.load());
    if (c.held_back) test_support::run_on(link.layer->strand(), [&link] { link.layer->resume_reading(); });
    write_all(link.peer.native_handle(), command.substr(500), written);
    EXPECT_TRUE(test_support::eventually([&] { return link.sink->commands.load() == 1; }));
    EXPECT_EQ(0, link.sink->violations.load());
    EXPECT_FALSE(link.sink->disconnected.load());
  }
}

// A link told that its capped body was taken back ends only while the claim still lives, that is while it still holds
// the charge: one whose body went meanwhile would free nothing by ending.
TEST_F(read_bounds, a_reclaimed_link_ends_only_while_it_still_holds_its_charge) {
  // Keeps what the budget tells: the claim of the body it took back.
  struct claim_keeper_t : body_budget_t::waiter_iface {
    void on_budget_free() override {}
    void on_reclaimed(const std::string&, const std::weak_ptr<const body_budget_t::claim_t>& told) override {
      claim = told;
    }
    std::weak_ptr<const body_budget_t::claim_t> claim;
  };
  for (const bool charge_held : {true, false}) {
    SCOPED_TRACE(charge_held ? "charge still held" : "charge gone before the link looks");
    const auto budget = std::make_shared<body_budget_t>(1000, std::chrono::milliseconds(1));
    const auto keeper = boost::make_shared<claim_keeper_t>();
    const auto waiter = boost::make_shared<claim_keeper_t>();
    io::proto::body_charge_t old_body, waiting_body;
    ASSERT_TRUE(budget->admit(old_body, 200, keeper, true, "CAPPED"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(budget->admit(waiting_body, 200, waiter, true, "CAPPED"));
    budget->reclaim_old(waiting_body);
    ASSERT_FALSE(keeper->claim.expired());
    if (!charge_held) old_body.release();

    link_t& link = add_link(unnumbered_on(lasting_budget(1 << 20)), 0);
    test_support::run_on(link.layer->strand(), [&] {
      io::proto::text_protocol_layer_test_access::tell_reclaimed(*link.layer, "CAPPED", keeper->claim);
    });
    // The end is posted: a later turn of the strand has seen it, or it never comes.
    test_support::run_on(link.layer->strand(), [] {});
    if (charge_held) {
      EXPECT_EQ(1, link.sink->violations.load());
      EXPECT_EQ("command CAPPED body held the agents' body budget for 5 s while another body waited for it",
                link.sink->violation());
      EXPECT_TRUE(test_support::eventually([&] { return link.sink->disconnected.load(); }));
    } else {
      EXPECT_EQ(0, link.sink->violations.load());
      EXPECT_FALSE(link.sink->disconnected.load());
    }
  }
}

}  // namespace
