// What a link holds in memory stays bounded whatever its peer does: a peer that asks without reading the answers
// stops being read once they back up, and bodies collected in memory share one budget, beyond which the links that
// hold them wait while one body at a time holds the turn. A peer that stops inside a body holds nobody back: the
// turn moves on, and a body silent for the stall time ends its link.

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

namespace io {
namespace proto {

struct body_budget_test_access {
  // Bodies whose links wait for room or for the turn.
  static std::size_t waiting(body_budget_t& budget) {
    const std::lock_guard<std::mutex> lock(budget.mutex_);
    return budget.line_.size();
  }
};

}  // namespace proto
}  // namespace io

namespace {

using boost::asio::ip::tcp;
using io::proto::body_budget_t;
using namespace stack_test;

// A budget as the connections take one: it must outlive every connection that reads through it, as the process-wide
// one does, so the test program keeps it to its end.
std::shared_ptr<body_budget_t> lasting_budget(std::uint64_t limit,
                                              body_budget_t::clock_type::duration turn_time = std::chrono::seconds(1)) {
  static std::mutex kept_mutex;
  static std::vector<std::shared_ptr<body_budget_t>> kept;
  const auto budget = std::make_shared<body_budget_t>(limit, turn_time);
  const std::lock_guard<std::mutex> lock(kept_mutex);
  kept.push_back(budget);
  return budget;
}

void raise_to(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

// Answers every command on the link that asked, as the proxy answers "PING" or "ARQ_UPDATE", and notes the largest
// output backlog and the largest use of the body budget it sees. Runs on the link's strand.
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
  void on_command_header(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                         const io::proto::params_range&) override {}
  void on_body_progress(std::uint64_t, std::uint64_t received) override {
    if (budget_) raise_to(peak_budget, budget_->used());
    body_received = received;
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

  // A new link whose peer sent the first held bytes of a body of 4 MiB, once they are in: the body holds the budget's
  // turn until its link ends. Null when they never come in.
  link_t* holding_the_turn(const io::proto::text_protocol_layer_options& options, const std::string& name,
                           std::size_t held) {
    link_t& holder = add_link(options, 0);
    write_from_thread(holder, body_part(name, 4 << 20, held));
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

// Six peers each send most of a body and hold back its end, as a peer that stalls on purpose: together the parts
// need five times the budget, yet the budget is passed by no more than the one body that holds the turn and a read
// per link (the turn stays with its first holder here, however long it waits). Once the ends come, every body
// arrives whole, one finishing at a time while the others wait.
TEST_F(read_bounds, bodies_of_several_links_share_one_budget_and_all_finish) {
  constexpr std::uint64_t limit = 2 * 1024 * 1024;
  const auto budget = lasting_budget(limit, std::chrono::minutes(10));
  io::proto::text_protocol_layer_options options = unnumbered_on(budget);
  constexpr int links = 6;
  constexpr std::size_t body_size = 2 * 1024 * 1024;
  constexpr std::size_t held_back = 128 * 1024;
  const std::string command = "BIG T" + std::to_string(body_size) + "\r\n" + pattern(body_size, 3) + "\r\n";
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

  // The parts that were read are held; the rest waits in the sockets.
  std::uint64_t before = 0;
  ASSERT_TRUE(test_support::eventually([&] {
    std::uint64_t now = 0;
    for (const std::atomic<std::uint64_t>& w : written) now += w;
    const bool settled = now != 0 && now == before;
    before = now;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return settled;
  }));
  const std::uint64_t bound = limit + body_size + links * io::transport_layer::max_read_size;
  EXPECT_LE(budget->used(), bound);

  send_ends = true;
  for (int i = 0; i < links; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(test_support::eventually([&] { return links_[i]->sink->commands.load() == 1; }));
    EXPECT_EQ(body_size, links_[i]->sink->body_bytes.load());
    EXPECT_LE(links_[i]->sink->peak_budget.load(), bound);
  }
  EXPECT_TRUE(test_support::eventually([&] { return budget->used() == 0; })) << budget->used();
}

// Bytes that went to a link which then ended are given back: the budget does not leak with dropped links.
TEST_F(read_bounds, a_link_that_ends_inside_a_body_gives_its_bytes_back) {
  const auto budget = lasting_budget(64 * 1024 * 1024);
  io::proto::text_protocol_layer_options options = unnumbered_on(budget);
  link_t& link = add_link(options, 0);
  const std::string part = "BIG T1000000\r\n" + std::string(300000, 'b');
  std::atomic<std::uint64_t> written{0};
  write_all(link.peer.native_handle(), part, written);
  ASSERT_TRUE(test_support::eventually([&] { return budget->used() == 300000; })) << budget->used();
  link.peer.close();
  EXPECT_TRUE(test_support::eventually([&] { return budget->used() == 0; })) << budget->used();
}

}  // namespace

namespace {

// Peers that stop inside their bodies while the budget is spent hold the turn only for the turn time each: a fresh
// link's body that spans two reads still passes, while the stopped ones stay where they are.
TEST_F(read_bounds, bodies_stopped_in_a_spent_budget_do_not_hold_a_fresh_body_back) {
  constexpr std::uint64_t limit = 1024 * 1024;
  const auto budget = lasting_budget(limit, std::chrono::milliseconds(200));
  io::proto::text_protocol_layer_options options = unnumbered_on(budget);
  const writers_end_t writers_end{*this};
  constexpr int stopped = 3;
  for (int i = 0; i < stopped; ++i) write_from_thread(add_link(options, 0), body_part("STOP", 4 << 20, 600 << 10));
  ASSERT_TRUE(test_support::eventually([&] { return budget->used() > limit; })) << budget->used();
  ASSERT_TRUE(writes_settled());

  link_t& fresh = add_link(options, 0);
  const std::string command = whole_command("FRESH", 100000, 5);
  std::atomic<std::uint64_t> written{0};
  write_all(fresh.peer.native_handle(), command.substr(0, 50000), written);
  ASSERT_TRUE(test_support::eventually([&] { return fresh.sink->body_received.load() > 0; }));
  write_all(fresh.peer.native_handle(), command.substr(50000), written);
  EXPECT_TRUE(test_support::eventually([&] { return fresh.sink->commands.load() == 1; }));
  EXPECT_EQ(100000u, fresh.sink->body_bytes.load());
  for (int i = 0; i < stopped; ++i) EXPECT_EQ(0u, links_[i]->sink->commands.load()) << i;
}

// A body holds the turn while two others wait; once it goes, the turn goes to the one that waited first, although it
// declared the longer body: no sender moves up the line by what it announces. The first keeps the turn while the end of
// its body is held back, and the other stays in line until that end comes.
TEST_F(read_bounds, the_turn_goes_to_the_body_that_waited_first_whatever_its_length) {
  // Small, so the two waiting windows alone keep it spent; each holder keeps the turn until its body is whole.
  constexpr std::uint64_t limit = 8 * 1024;
  const auto budget = lasting_budget(limit, std::chrono::minutes(10));
  io::proto::text_protocol_layer_options options = unnumbered_on(budget);
  const writers_end_t writers_end{*this};
  link_t* const holder = holding_the_turn(options, "STOP", 1536 << 10);
  ASSERT_TRUE(holder);

  constexpr std::size_t longer_size = 3 << 20;
  constexpr std::size_t held_back = 100;
  link_t& longer = add_link(options, 0);
  const std::string longer_command = whole_command("LONGER", longer_size, 2);
  write_from_thread(longer, longer_command.substr(0, longer_command.size() - held_back));
  ASSERT_TRUE(test_support::eventually([&] { return io::proto::body_budget_test_access::waiting(*budget) == 1; }));
  link_t& shorter = add_link(options, 0);
  write_from_thread(shorter, whole_command("SHORTER", 200000, 3));
  ASSERT_TRUE(test_support::eventually([&] { return io::proto::body_budget_test_access::waiting(*budget) == 2; }));
  boost::system::error_code ignored;
  holder->peer.shutdown(tcp::socket::shutdown_both, ignored);
  ASSERT_TRUE(test_support::eventually([&] {
    return longer.sink->body_received.load() == longer_size - (held_back - 2);
  })) << longer.sink->body_received.load();
  // What must not happen is given a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1u, io::proto::body_budget_test_access::waiting(*budget));
  EXPECT_EQ(0u, shorter.sink->commands.load());

  std::atomic<std::uint64_t> written{0};
  write_all(longer.peer.native_handle(), longer_command.substr(longer_command.size() - held_back), written);
  EXPECT_TRUE(test_support::eventually([&] { return longer.sink->commands.load() == 1; }));
  EXPECT_TRUE(test_support::eventually([&] { return shorter.sink->commands.load() == 1; }));
  EXPECT_EQ(longer_size, longer.sink->body_bytes.load());
  EXPECT_EQ(200000u, shorter.sink->body_bytes.load());
  EXPECT_EQ(0u, holder->sink->commands.load());
}

// While the budget is spent a link reads no more than the window before it learns that it must wait: what the
// waiting links hold beyond the body that has the turn stays within a window each, whatever their peers have sent.
TEST_F(read_bounds, links_that_wait_for_the_budget_hold_no_more_than_the_read_window) {
  constexpr std::uint64_t limit = 1024 * 1024;
  // The first body keeps the turn for the whole test.
  const auto budget = lasting_budget(limit, std::chrono::minutes(10));
  io::proto::text_protocol_layer_options options = unnumbered_on(budget);
  const writers_end_t writers_end{*this};
  constexpr std::size_t held = 1536 << 10;
  link_t* const holder = holding_the_turn(options, "HOLD", held);
  ASSERT_TRUE(holder);

  constexpr int waiting = 6;
  for (int i = 0; i < waiting; ++i) write_from_thread(add_link(options, 0), body_part("WAIT", 4 << 20, 1 << 20));
  ASSERT_TRUE(writes_settled());
  for (int i = 1; i <= waiting; ++i)
    ASSERT_TRUE(test_support::eventually([&] { return links_[i]->sink->body_received.load() > 0; })) << i;
  EXPECT_LE(budget->used(), held + waiting * body_budget_t::spent_read_window);
}

// A peer that leaves while its body waits for the budget gives its share back at once when what it left in the socket
// cannot finish the body; one whose link holds the rest keeps its place, also when that rest is compressed and far
// shorter than the body it decodes to.
TEST_F(read_bounds, a_body_waiting_for_the_budget_gives_its_share_back_when_its_peer_leaves_short_of_its_end) {
  constexpr std::uint64_t limit = 8 * 1024;
  const auto budget = lasting_budget(limit, std::chrono::minutes(10));
  io::proto::text_protocol_layer_options options = unnumbered_on(budget);
  const writers_end_t writers_end{*this};
  constexpr std::size_t held = 256 << 10;
  link_t* const holder = holding_the_turn(options, "HOLD", held);
  ASSERT_TRUE(holder);

  link_t& short_of_end = add_link(options, 0);
  // Both small enough that the proxy's socket takes them whole, so their ends arrive behind them.
  write_from_thread(short_of_end, body_part("SHORT", 4 << 20, 64 << 10, 2));
  link_t& whole = add_link(options, 0);
  write_from_thread(whole, whole_command("WHOLE", 48 << 10, 3));
  // A body of 1 MiB in a few KiB on the wire: the filter holds most of what the link has once the first read is in.
  link_t& packed = add_link(options, 0);
  test_support::run_on(packed.layer->strand(),
                       [&packed] { packed.layer->add_incoming_filter(boost::make_shared<io::zlib_inflate_filter>()); });
  constexpr std::size_t packed_size = 1 << 20;
  zlib_peer_codec_t codec;
  write_from_thread(packed, codec.deflate_sync("PACKED T" + std::to_string(packed_size) + "\r\n" +
                                               std::string(packed_size, 'z') + "\r\n"));
  ASSERT_TRUE(writes_settled());
  ASSERT_TRUE(test_support::eventually([&] { return short_of_end.sink->body_received.load() > 0; }));
  ASSERT_TRUE(test_support::eventually([&] { return whole.sink->body_received.load() > 0; }));
  ASSERT_TRUE(test_support::eventually([&] { return packed.sink->body_received.load() > 0; }));
  ASSERT_TRUE(test_support::eventually([&] { return io::proto::body_budget_test_access::waiting(*budget) == 3; }));
  const std::uint64_t kept_shares = whole.sink->body_received.load() + packed.sink->body_received.load();

  boost::system::error_code ignored;
  for (link_t* const link : {&short_of_end, &whole, &packed}) link->peer.shutdown(tcp::socket::shutdown_send, ignored);
  EXPECT_TRUE(test_support::eventually([&] { return budget->used() == held + kept_shares; })) << budget->used();
  // The holder goes: both bodies its link holds come through, the abandoned one never.
  holder->peer.shutdown(tcp::socket::shutdown_both, ignored);
  EXPECT_TRUE(test_support::eventually([&] { return whole.sink->commands.load() == 1; }));
  EXPECT_TRUE(test_support::eventually([&] { return packed.sink->commands.load() == 1; }));
  EXPECT_EQ(packed_size, packed.sink->body_bytes.load());
  EXPECT_EQ(0u, short_of_end.sink->commands.load());
}

// While other bodies wait for the budget, a body that holds budget bytes and receives less than the min pace ends its
// link with one violation that names the command; with nobody waiting it may take its time.
TEST_F(read_bounds, a_body_below_the_min_pace_while_others_wait_ends_its_link) {
  struct pace_case {
    const char* what;
    bool others_wait;
  };
  for (const pace_case& c : {pace_case{"another body waits", true}, pace_case{"nobody waits", false}}) {
    SCOPED_TRACE(c.what);
    // The holder keeps the turn all along: only the min pace can take its bytes back.
    const auto budget = lasting_budget(8 * 1024, std::chrono::minutes(10));
    io::proto::text_protocol_layer_options options = unnumbered_on(budget);
    options.body_min_pace_time = boost::posix_time::milliseconds(300);
    const writers_end_t writers_end{*this};
    link_t* const holder = holding_the_turn(options, "DRIP", 256 << 10);
    ASSERT_TRUE(holder);
    link_t* waiter = nullptr;
    if (c.others_wait) {
      waiter = &add_link(options, 0);
      write_from_thread(*waiter, whole_command("WAITS", 100000, 2));
      ASSERT_TRUE(test_support::eventually([&] { return io::proto::body_budget_test_access::waiting(*budget) == 1; }));
    }
    if (!c.others_wait) {
      // What must not happen is given three pace times.
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      EXPECT_EQ(0, holder->sink->violations.load());
      EXPECT_FALSE(holder->sink->disconnected.load());
      continue;
    }
    ASSERT_TRUE(test_support::eventually([&] { return holder->sink->violations.load() == 1; }));
    EXPECT_EQ("command DRIP body received less than 65536 bytes in 300 ms while other bodies waited for the budget",
              holder->sink->violation());
    EXPECT_TRUE(test_support::eventually([&] { return holder->sink->disconnected.load(); }));
    // The waiting body was never held to the pace it could not keep, and now comes through.
    EXPECT_TRUE(test_support::eventually([&] { return waiter->sink->commands.load() == 1; }));
    EXPECT_EQ(0, waiter->sink->violations.load());
  }
}

// A body that receives nothing for the stall time while its link may be read breaks the framing: one violation
// names the command, the link ends and the bytes go back. Time the link is held back does not count.
TEST_F(read_bounds, a_body_silent_for_the_stall_time_ends_its_link_unless_the_link_is_held_back) {
  struct stall_case {
    const char* what;
    bool held_back;
  };
  for (const stall_case& c : {stall_case{"silent while it may be read", false},
                              stall_case{"held back for longer than the stall time", true}}) {
    SCOPED_TRACE(c.what);
    const auto budget = lasting_budget(64 << 20);
    io::proto::text_protocol_layer_options options = unnumbered_on(budget);
    options.body_stall_time = boost::posix_time::milliseconds(300);
    link_t& link = add_link(options, 0);
    const std::string command = whole_command("SLOW", 1000);
    std::atomic<std::uint64_t> written{0};
    write_all(link.peer.native_handle(), command.substr(0, 500), written);
    ASSERT_TRUE(test_support::eventually([&] { return link.sink->body_received.load() > 0; }));
    if (!c.held_back) {
      ASSERT_TRUE(test_support::eventually([&] { return link.sink->violations.load() == 1; }));
      EXPECT_EQ("command SLOW body received no byte for 300 ms", link.sink->violation());
      EXPECT_TRUE(test_support::eventually([&] { return link.sink->disconnected.load(); }));
      EXPECT_TRUE(test_support::eventually([&] { return budget->used() == 0; })) << budget->used();
      continue;
    }
    test_support::run_on(link.layer->strand(), [&link] { link.layer->pause_reading(); });
    // What must not happen is given three stall times.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(0, link.sink->violations.load());
    test_support::run_on(link.layer->strand(), [&link] { link.layer->resume_reading(); });
    write_all(link.peer.native_handle(), command.substr(500), written);
    EXPECT_TRUE(test_support::eventually([&] { return link.sink->commands.load() == 1; }));
    EXPECT_EQ(0, link.sink->violations.load());
    EXPECT_FALSE(link.sink->disconnected.load());
  }
}

}  // namespace
