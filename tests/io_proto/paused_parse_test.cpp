// Tiny commands relayed to a peer that reads nothing: once the output mark pauses the link they come from, the rest
// of a read stays bytes instead of becoming queued commands, so what a pair holds stops at about the mark however
// many commands one read carries. The kept bytes go on, in order, when the peer reads, and an end right behind them
// is passed on only after them.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <string>
#include <thread>

#include "io/proto/cmd_builder.h"
#include "io/proto/output_batcher.h"
#include "io/proto/text_protocol_layer.h"
#include "io/proto/zlib_filters.h"
#include "io/strand.h"
#include "stack_fixture.h"
#include "support/eventually.h"
#include "support/run_on.h"

namespace {

using boost::asio::ip::tcp;
using namespace stack_test;

// One side of a framed pair, as the proxy wires it: each command that arrives goes out on the other link, renumbered
// there; while this link's output is over the mark the other link is not read; this link's orderly end ends the
// other link's output.
class framed_side_t : public io::proto::text_protocol_layer_events {
 public:
  void link(const boost::shared_ptr<text_protocol_layer>& other) { other_ = other; }

  void on_connected(const boost::system::error_code&) override {}
  void on_disconnected() override {}
  void on_command_header(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                         const io::proto::params_range&) override {}
  void on_body_progress(std::uint64_t, std::uint64_t) override {}
  void on_command(std::uint32_t, const std::string& name, const boost::optional<std::uint64_t>&,
                  const io::proto::params_range& params, std::vector<char>&) override {
    const boost::shared_ptr<text_protocol_layer> other = other_.lock();
    if (!other) return;
    const std::string text(params.begin(), params.end());
    other->send(io::proto::cmd_builder_t(name, false).raw_params(text.data(), text.size()).finish());
    const std::uint64_t backlog = other->output_backlog();
    if (backlog > peak_other_backlog) peak_other_backlog = backlog;
  }
  void on_raw_data(request_queue&) override {}
  void on_violation(const char*) override { ++violations; }
  void on_input_ended() override {
    if (const boost::shared_ptr<text_protocol_layer> other = other_.lock()) other->end_output();
  }
  void on_output_backlog(bool over) override {
    if (over) ++times_over;
    if (const boost::shared_ptr<text_protocol_layer> other = other_.lock())
      over ? other->pause_reading() : other->resume_reading();
  }

  std::atomic<std::uint64_t> peak_other_backlog{0};
  std::atomic<int> times_over{0};
  std::atomic<int> violations{0};

 private:
  boost::weak_ptr<text_protocol_layer> other_;
};

bool write_all(int fd, const std::string& bytes, std::atomic<std::uint64_t>& written) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1 << 20), MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
    written += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Up to size bytes, fewer when the peer ends first.
std::string read_up_to(int fd, std::size_t size) {
  std::string got;
  char area[1 << 16];
  while (got.size() < size) {
    const ssize_t n = ::recv(fd, area, std::min(sizeof area, size - got.size()), 0);
    if (n <= 0) break;
    got.append(area, static_cast<std::size_t>(n));
  }
  return got;
}

class paused_parse : public stack_fixture {
 protected:
  static constexpr std::uint64_t mark = 64 * 1024;

  void build_pair(bool agent_sends_compressed) {
    io::proto::text_protocol_layer_options options;
    options.output_high_water_mark = mark;
    options.half_close = true;
    agent_side_ = boost::make_shared<framed_side_t>();
    server_side_ = boost::make_shared<framed_side_t>();
    agent_ = text_protocol_layer::create(pool.io_service(), options, strand_);
    server_ = text_protocol_layer::create(pool.io_service(), options, strand_);
    agent_side_->link(server_);
    server_side_->link(agent_);
    agent_->set_events(agent_side_);
    server_->set_events(server_side_);
    if (agent_sends_compressed)
      test_support::run_on(strand_,
                           [&] { agent_->add_incoming_filter(boost::make_shared<io::zlib_inflate_filter>()); });

    // The far server's buffers and the server link's are kept small, so that its output backs up after a few KiB
    // instead of after what loopback's tuned buffers hold.
    tcp::acceptor server_listener(test_loop_);
    server_listener.open(tcp::v4());
    server_listener.set_option(tcp::socket::receive_buffer_size(4096));
    server_listener.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    server_listener.listen();
    server_->connect("127.0.0.1:" + std::to_string(server_listener.local_endpoint().port()));
    server_listener.accept(far_server_);
    // A read that waits for bytes that never come fails the test instead of hanging it.
    const timeval limit{static_cast<time_t>(generous.count()), 0};
    ::setsockopt(far_server_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_TRUE(test_support::eventually([&] {
      return test_support::run_on(strand_, [&] {
        const boost::shared_ptr<io::native_link> link = server_->native_connection();
        if (!link) return false;
        const int size = 4096;
        return ::setsockopt(link->native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
      });
    }));

    tcp::acceptor agent_listener(test_loop_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    far_agent_.connect(agent_listener.local_endpoint());
    auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(pool.io_service());
    agent_listener.accept(*accepted);
    test_support::run_on(strand_, [&] { agent_->attach(accepted); });
  }

  void TearDown() override {
    boost::system::error_code ignored;
    far_agent_.shutdown(tcp::socket::shutdown_both, ignored);
    far_server_.shutdown(tcp::socket::shutdown_both, ignored);
    if (agent_) test_support::run_on(strand_, [&] { agent_->disconnect(); });
    if (server_) test_support::run_on(strand_, [&] { server_->disconnect(); });
  }

  boost::asio::io_context test_loop_;
  tcp::socket far_agent_{test_loop_};
  tcp::socket far_server_{test_loop_};
  io::strand_ptr strand_ = io::make_strand(pool.io_service());
  boost::shared_ptr<framed_side_t> agent_side_;
  boost::shared_ptr<framed_side_t> server_side_;
  boost::shared_ptr<text_protocol_layer> agent_;
  boost::shared_ptr<text_protocol_layer> server_;
};

// "<seq> C <i>\r\n" for i from 0 to count, as a link numbered from 0 sends them.
std::string tiny_commands(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += std::to_string(i) + " C " + std::to_string(i) + "\r\n";
  return text;
}

TEST_F(paused_parse, tiny_commands_towards_a_peer_that_reads_nothing_stop_at_the_mark_and_all_arrive_in_order) {
  struct case_t {
    const char* what;
    bool compressed;
    bool end_behind;
  };
  const case_t cases[] = {{"plain", false, false},
                          {"plain, the agent's end right behind the commands", false, true},
                          {"compressed, the agent's end right behind the commands", true, true}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    test_loop_.restart();
    far_agent_ = tcp::socket(test_loop_);
    far_server_ = tcp::socket(test_loop_);
    build_pair(c.compressed);

    // Far more commands than one read carries, each costing the queue some 20 times its bytes.
    constexpr std::size_t count = 20000;
    const std::string sent = tiny_commands(count);
    std::string wire = sent;
    if (c.compressed) {
      zlib_peer_codec_t codec;
      wire = codec.deflate_sync(sent);
    }
    std::atomic<std::uint64_t> written{0};
    std::thread agent_writer([&] {
      write_all(far_agent_.native_handle(), wire, written);
      boost::system::error_code ignored;
      if (c.end_behind) far_agent_.shutdown(tcp::socket::shutdown_send, ignored);
    });

    ASSERT_TRUE(test_support::eventually([&] { return server_side_->times_over.load() > 0; }));
    ASSERT_TRUE(test_support::settles(written));
    // The mark is crossed by one command, the largest the server link sends here; the rest of its read waits as
    // bytes.
    const std::string last = std::to_string(count - 1);
    request_queue largest = io::proto::cmd_builder_t("C", false).raw_params(last.data(), last.size()).finish();
    largest.prepend(chunk_of(last + " "));
    EXPECT_LE(agent_side_->peak_other_backlog.load(), mark + io::output_batcher::cost_of(largest));

    // Renumbered from 0 by the server link, as they were numbered by the agent: the same bytes, and then the end when
    // one was sent.
    const std::string got = read_up_to(far_server_.native_handle(), sent.size() + (c.end_behind ? 1 : 0));
    agent_writer.join();
    EXPECT_EQ(sent.size(), got.size());
    EXPECT_TRUE(got == sent) << "the commands arrived out of order or changed";
    if (c.end_behind) {
      char byte;
      EXPECT_EQ(0, ::recv(far_server_.native_handle(), &byte, 1, 0)) << "the end was not passed on";
    }
    EXPECT_EQ(0, agent_side_->violations.load());
  }
}

}  // namespace
