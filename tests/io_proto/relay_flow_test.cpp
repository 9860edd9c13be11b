#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "io/proto/cmd_builder.h"
#include "io/proto/text_protocol_layer.h"
#include "io/proto/zlib_filters.h"
#include "io/strand.h"
#include "io/transport_layer.h"
#include "stack_fixture.h"
#include "support/eventually.h"
#include "support/run_on.h"

namespace {

using boost::asio::ip::tcp;
using io::proto::text_protocol_layer_events;
using namespace stack_test;

// One side of a relayed pair, as the proxy wires it: what arrives raw goes out on the other link, and while this
// link's output backs up, the other link is not read.
class relay_side_t : public text_protocol_layer_events {
 public:
  explicit relay_side_t(const io::strand_ptr& strand) : strand_(strand) {}

  void link(const boost::shared_ptr<text_protocol_layer>& self, const boost::shared_ptr<text_protocol_layer>& other) {
    self_ = self;
    other_ = other;
  }

  void on_connected(const boost::system::error_code&) override {}
  void on_disconnected() override {}
  void on_command_header(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                         const io::proto::params_range&) override {}
  void on_command(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                  const io::proto::params_range&, std::vector<char>&) override {}
  void on_body_progress(std::uint64_t, std::uint64_t) override {}
  void on_violation(const char*) override {}

  // Arrives on this link; goes out on the other one, whose backlog is the one that grows.
  void on_raw_data(request_queue& data) override {
    const boost::shared_ptr<text_protocol_layer> other = other_.lock();
    if (!other) return;
    other->send(std::move(data));
    const std::uint64_t backlog = other->output_backlog();
    std::uint64_t seen = peak_other_backlog.load();
    while (backlog > seen && !peak_other_backlog.compare_exchange_weak(seen, backlog)) {
    }
  }

  // This link's output: the link that feeds it waits while it is over the mark.
  void on_output_backlog(bool over) override {
    if (over) ++times_over;
    const boost::weak_ptr<text_protocol_layer> feeding = other_;
    boost::asio::dispatch(*strand_, [feeding, over] {
      if (const boost::shared_ptr<text_protocol_layer> layer = feeding.lock())
        over ? layer->pause_reading() : layer->resume_reading();
    });
  }

  std::atomic<std::uint64_t> peak_other_backlog{0};
  std::atomic<int> times_over{0};

 private:
  io::strand_ptr strand_;
  boost::weak_ptr<text_protocol_layer> self_;
  boost::weak_ptr<text_protocol_layer> other_;
};

// Blocking writes and reads on a plain descriptor, each from a thread of its own; a shutdown ends them.
bool write_all(int fd, const std::string& bytes, std::atomic<std::uint64_t>& written) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1 << 16), MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
    written += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::string read_exactly(int fd, std::size_t size) {
  std::string got;
  char area[1 << 16];
  while (got.size() < size) {
    const ssize_t n = ::recv(fd, area, sizeof area, 0);
    if (n <= 0) break;
    got.append(area, static_cast<std::size_t>(n));
  }
  return got;
}

// Two raw stacks on one strand between an agent and a server that the test plays with plain sockets.
class relay_fixture : public stack_fixture {
 protected:
  static constexpr std::uint64_t mark = 1024 * 1024;

  void build_relay(bool agent_sends_compressed) {
    io::proto::text_protocol_layer_options options;
    options.output_high_water_mark = mark;
    agent_side_ = boost::make_shared<relay_side_t>(strand_);
    server_side_ = boost::make_shared<relay_side_t>(strand_);
    relay_agent_ = text_protocol_layer::create(pool.io_service(), options, strand_);
    relay_server_ = text_protocol_layer::create(pool.io_service(), options, strand_);
    agent_side_->link(relay_agent_, relay_server_);
    server_side_->link(relay_server_, relay_agent_);
    relay_agent_->set_events(agent_side_);
    relay_server_->set_events(server_side_);
    test_support::run_on(strand_, [&] {
      relay_agent_->disable_parser();
      relay_server_->disable_parser();
      if (agent_sends_compressed) relay_agent_->add_incoming_filter(boost::make_shared<io::zlib_inflate_filter>());
    });

    tcp::acceptor server_listener(test_loop_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    relay_server_->connect("127.0.0.1:" + std::to_string(server_listener.local_endpoint().port()));
    server_listener.accept(far_server_);

    tcp::acceptor agent_listener(test_loop_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    far_agent_.connect(agent_listener.local_endpoint());
    auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(pool.io_service());
    agent_listener.accept(*accepted);
    // The server link already runs on the strand, and may relay to the agent link: it is attached there, as the
    // proxy attaches it.
    test_support::run_on(strand_, [&] { relay_agent_->attach(accepted); });
  }

  void TearDown() override {
    boost::system::error_code ignored;
    far_agent_.shutdown(tcp::socket::shutdown_both, ignored);
    far_server_.shutdown(tcp::socket::shutdown_both, ignored);
  }

  boost::asio::io_context test_loop_;
  tcp::socket far_agent_{test_loop_};
  tcp::socket far_server_{test_loop_};
  io::strand_ptr strand_ = io::make_strand(pool.io_service());
  boost::shared_ptr<relay_side_t> agent_side_;
  boost::shared_ptr<relay_side_t> server_side_;
  boost::shared_ptr<text_protocol_layer> relay_agent_;
  boost::shared_ptr<text_protocol_layer> relay_server_;
};

// The server stops reading while the agent writes far more than every buffer on the way holds: the relay stops
// reading the agent instead of queueing, and once the server reads again every byte arrives, in order. Meanwhile
// the other direction carries random bytes untouched.
TEST_F(relay_fixture, a_peer_that_does_not_read_stops_its_feeder_and_nothing_is_lost_when_it_reads_again) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "agent sends compressed, relayed inflated" : "plain");
    TearDown();
    test_loop_.restart();
    far_agent_ = tcp::socket(test_loop_);
    far_server_ = tcp::socket(test_loop_);
    build_relay(compressed);

    const std::string upstream = pattern(32 * 1024 * 1024, compressed ? 2 : 1);
    std::string upstream_wire = upstream;
    if (compressed) {
      zlib_peer_codec_t codec;
      upstream_wire = codec.deflate_sync(upstream);
    }
    std::string downstream(3 * 1024 * 1024, '\0');
    std::mt19937 random(7);
    for (char& c : downstream) c = static_cast<char>(random());

    std::atomic<std::uint64_t> up_written{0};
    std::atomic<std::uint64_t> down_written{0};
    std::thread agent_writer([&] { write_all(far_agent_.native_handle(), upstream_wire, up_written); });
    std::thread server_writer([&] { write_all(far_server_.native_handle(), downstream, down_written); });
    std::string down_read;
    std::thread agent_reader([&] { down_read = read_exactly(far_agent_.native_handle(), downstream.size()); });

    // The server's link backs up first; only then can the agent's writes stall for good (a loaded machine may pause
    // them for a moment earlier).
    EXPECT_TRUE(test_support::eventually([&] { return server_side_->times_over.load() != 0; }, generous));
    ASSERT_TRUE(test_support::settles(up_written));
    // Plain, the agent's writes stop; compressed, they may all fit on the way while the relay holds them back
    // undecoded.
    const bool stalled = up_written < upstream_wire.size();
    if (!compressed) {
      EXPECT_TRUE(stalled) << "the agent's writes never stopped";
    }
    EXPECT_GE(server_side_->times_over.load(), 1);
    // One arriving read or one decoding step may land on top of the mark before the feeder stops.
    EXPECT_LE(agent_side_->peak_other_backlog.load(),
              mark + std::max<std::uint64_t>(io::transport_layer::max_read_size, 128 * 1024) +
                  io::output_batcher::request_overhead);
    const std::string up_read = read_exactly(far_server_.native_handle(), upstream.size());
    agent_writer.join();
    server_writer.join();
    agent_reader.join();
    EXPECT_TRUE(up_read == upstream) << "got " << up_read.size() << " of " << upstream.size();
    EXPECT_TRUE(down_read == downstream) << "got " << down_read.size() << " of " << downstream.size();
    // Read on the strand, which the backlog belongs to.
    EXPECT_LT(test_support::run_on(relay_server_->strand(), [&] { return relay_server_->output_backlog(); }), mark);
  }
}

}  // namespace
