// What a link holds in memory stays bounded whatever its peer does: a peer that asks without reading the answers
// stops being read once they back up, and bodies collected in memory share one budget, beyond which the links that
// hold them wait while one at a time finishes.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/proto/body_budget.h"
#include "io/proto/cmd_builder.h"
#include "io/proto/text_protocol_layer.h"
#include "io/transport_layer.h"
#include "stack_fixture.h"
#include "support/eventually.h"
#include "support/run_on.h"

namespace {

using boost::asio::ip::tcp;
using io::proto::body_budget_t;
using namespace stack_test;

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
  void on_disconnected() override {}
  void on_command_header(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                         const io::proto::params_range&) override {}
  void on_body_progress(std::uint64_t, std::uint64_t) override {
    if (budget_) raise_to(peak_budget, budget_->used());
  }
  void on_command(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                  const io::proto::params_range&, std::vector<char>& body) override {
    // Counted first: a reader that sees the command sees its bytes.
    body_bytes += body.size();
    ++commands;
    if (answer_.empty()) return;
    const boost::shared_ptr<text_protocol_layer> layer = layer_.lock();
    if (!layer) return;
    layer->send(io::proto::cmd_builder_t("ANSWER", true).body(answer_).finish());
    raise_to(peak_backlog, layer->output_backlog());
  }
  void on_raw_data(request_queue&) override {}
  void on_violation(const char*) override { ++violations; }

  std::atomic<std::uint64_t> commands{0};
  std::atomic<std::uint64_t> body_bytes{0};
  std::atomic<std::uint64_t> peak_backlog{0};
  std::atomic<std::uint64_t> peak_budget{0};
  std::atomic<int> violations{0};

 private:
  const std::string answer_;
  const std::shared_ptr<body_budget_t> budget_;
  boost::weak_ptr<text_protocol_layer> layer_;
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
    for (const std::unique_ptr<link_t>& link : links_) link->layer->disconnect();
  }

  boost::asio::io_context test_loop_;
  std::vector<std::unique_ptr<link_t>> links_;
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
  std::string asks;
  // More than the sockets' buffers can hold once autotuned (a loaded machine grows them fully); unbounded, the answers
  // to these would take some 256 MiB.
  while (asks.size() < 24 * 1024 * 1024) asks += ask;
  std::atomic<std::uint64_t> written{0};
  const writers_end_t writers_end{*this};
  writers_.emplace_back([&] { write_all(link.peer.native_handle(), asks, written); });

  ASSERT_TRUE(test_support::eventually([&] { return link.sink->commands.load() > 0; }));
  ASSERT_TRUE(test_support::settles(written));
  EXPECT_LT(written.load(), asks.size()) << "every request was read although no answer was";
  // An answer's bytes and its three requests: header, body and the body's line end.
  const std::uint64_t answer_cost = answer_size + 20 + 3 * io::output_batcher::request_overhead;
  const std::uint64_t one_read = io::transport_layer::max_read_size / ask.size() + 1;
  EXPECT_LE(link.sink->peak_backlog.load(), options.output_high_water_mark + one_read * answer_cost);
  EXPECT_EQ(0, link.sink->violations.load());
}

// Six peers each send most of a body and hold back its end, as a peer that stalls on purpose: together the parts
// need five times the budget, yet the budget is passed by no more than the one body let finish and a read per link.
// Once the ends come, every body arrives whole, one finishing at a time while the others wait.
TEST_F(read_bounds, bodies_of_several_links_share_one_budget_and_all_finish) {
  constexpr std::uint64_t limit = 2 * 1024 * 1024;
  const auto budget = std::make_shared<body_budget_t>(limit);
  io::proto::text_protocol_layer_options options;
  options.sequence_numbers = false;
  options.body_budget = budget;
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
  const auto budget = std::make_shared<body_budget_t>(64 * 1024 * 1024);
  io::proto::text_protocol_layer_options options;
  options.sequence_numbers = false;
  options.body_budget = budget;
  link_t& link = add_link(options, 0);
  const std::string part = "BIG T1000000\r\n" + std::string(300000, 'b');
  std::atomic<std::uint64_t> written{0};
  write_all(link.peer.native_handle(), part, written);
  ASSERT_TRUE(test_support::eventually([&] { return budget->used() == 300000; })) << budget->used();
  link.peer.close();
  EXPECT_TRUE(test_support::eventually([&] { return budget->used() == 0; })) << budget->used();
}

}  // namespace
