#include "io/proto/transformation_layer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "io/discovery/discovery_layer.h"
#include "io/native_link.h"
#include "io/transport_fixture.h"
#include "io/transport_layer.h"
#include "support/run_on.h"
#include "support/socket_limits.h"
#include "support/watched.h"

namespace {

using io::request_queue;
using io::transformation_layer;
using transport_test::generous;

// The layer above: what came up, and the connection's end.
// Reads whatever comes until the link ends: 0 for an end, the error of a failed read, or -1 when it outlives wait.
int read_to_the_end(int socket, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd ready{socket, POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return -1;
    char area[65536];
    const ssize_t n = ::recv(socket, area, sizeof area, 0);
    if (n == 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

class sink_t : public io::transformation_layer_events {
 public:
  void on_connected(const boost::system::error_code&) override {}
  void on_disconnected() override {
    watched_.change([&] { ++disconnects_; });
  }
  void on_data_arrived(request_queue& data) override {
    std::string bytes;
    for (boost::asio::const_buffer b : data) bytes.append(static_cast<const char*>(b.data()), b.size());
    watched_.change([&] { received_ += bytes; });
  }
  void on_error(const char* what) override {
    watched_.change([&] { errors_.push_back(what); });
  }

  bool wait_disconnected() {
    return watched_.wait([&] { return disconnects_ > 0; }, generous);
  }
  int disconnects() {
    return watched_.locked([&] { return disconnects_; });
  }

 private:
  test_support::watched_t watched_;
  int disconnects_ = 0;
  std::string received_;
  std::vector<std::string> errors_;
};

// Passes bytes through unchanged until it meets its trigger text, which it refuses.
class failing_filter_t : public transformation_layer::outcoming_filter {
 public:
  explicit failing_filter_t(std::string trigger) : trigger_(std::move(trigger)) {}
  request_queue process(request_queue& in) override {
    request_queue out;
    for (request_queue::request* r = in.head(); r; r = r->next()) {
      boost::asio::const_buffer b = r->const_buffer();
      const std::string text(static_cast<const char*>(b.data()), b.size());
      if (text == trigger_) throw std::runtime_error("boom");
      out.append(request_queue::from_cloned_data(text.data(), text.size(), request_queue::callback_type()));
    }
    return out;
  }
  request_queue flush() override { return request_queue(); }
  const char* name() const override { return "failing filter"; }

 private:
  std::string trigger_;
};

class transformation_fixture : public transport_test::transport_fixture {
 protected:
  // A small send buffer makes the peer's reading, not the kernel, decide when a large output moves.
  void attach_layer(const io::transformation_layer_options& options = io::transformation_layer_options(),
                    int send_buffer = 0) {
    layer = transformation_layer::create(pool.io_service(), options);
    layer->set_events(sink);
    const auto accepted = peer.connect_and_hand_over(pool.io_service());
    if (send_buffer != 0) accepted->set_option(boost::asio::socket_base::send_buffer_size(send_buffer));
    layer->attach(accepted);
  }

  // Writes behind the layer's back until the socket takes no more. On the strand.
  void fill_socket() {
    const int socket = layer->transport()->native_connection()->native_handle();
    const std::string block(64 * 1024, 'f');
    while (::send(socket, block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
  }

  request_queue tracked(const std::string& text, int id) {
    return request_queue::from_cloned_data(text.data(), text.size(), done.of(id));
  }

  transport_test::scripted_peer_t<boost::asio::ip::tcp> peer{transport_test::tcp4_kind::listen_at()};
  transport_test::completions_t done;
  boost::shared_ptr<sink_t> sink = boost::make_shared<sink_t>();
  boost::shared_ptr<transformation_layer> layer;
};

TEST_F(transformation_fixture, a_filter_failing_in_send_drops_the_output_and_the_link_and_reaches_the_caller) {
  attach_layer();
  test_support::run_on(layer->strand(),
                       [&] { layer->add_outcoming_filter(boost::make_shared<failing_filter_t>("bad")); });
  // On the strand the send runs inline, so its caller is the one that meets the failure.
  EXPECT_THROW(test_support::run_on(layer->strand(), [&] { layer->send(tracked("bad", 1)); }), std::runtime_error);
  ASSERT_TRUE(done.wait_runs(1));
  EXPECT_EQ(std::vector<std::string>{"1:unsent"}, done.runs());
  EXPECT_TRUE(peer.read_until_closed());
  EXPECT_TRUE(sink->wait_disconnected());
}

TEST_F(transformation_fixture, a_filter_failing_after_a_write_is_logged_and_drops_the_link) {
  attach_layer();
  test_support::run_on(layer->strand(),
                       [&] { layer->add_outcoming_filter(boost::make_shared<failing_filter_t>("bad")); });
  // The peer reads nothing yet, so this write stays in flight and the next request waits behind it.
  test_support::run_on(layer->strand(), [&] { layer->send(tracked(std::string(4 * 1024 * 1024, 'x'), 1)); });
  test_support::run_on(layer->strand(), [&] { layer->send(tracked("bad", 2)); });
  EXPECT_TRUE(peer.read_until_closed());
  ASSERT_TRUE(done.wait_runs(2));
  EXPECT_EQ("2:unsent", done.runs().back());
  EXPECT_TRUE(wait_for_log(": Cannot process more requests because of "));
  EXPECT_GE(log.find_ending("  boom"), 0);
  EXPECT_TRUE(sink->wait_disconnected());
}

// The relay of a body into a link and the splice relay's direction into it wait on the same output: each waiter
// runs once when it drains, in the order they came, and one more than the owners that can wait is refused at once.
TEST_F(transformation_fixture, every_waiter_for_idle_output_runs_once_when_it_drains) {
  attach_layer(io::transformation_layer_options(), 64 * 1024);
  peer.socket().set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
  transport_test::completions_t idle;
  const auto waiter = [&idle](int id) { return boost::function<void()>([ran = idle.of(id)] { ran(true); }); };
  const std::string sent = transport_test::pattern(4 * 1024 * 1024, 9);
  test_support::run_on(layer->strand(), [&] {
    layer->send(tracked(sent, 0));
    ASSERT_FALSE(layer->output_idle());
    for (std::size_t id = 1; id <= transformation_layer::max_output_idle_waiters; ++id)
      layer->when_output_idle(waiter(static_cast<int>(id)));
    EXPECT_THROW(layer->when_output_idle(waiter(99)), transformation_layer::internal_error);
  });
  EXPECT_TRUE(idle.runs().empty()) << "ran before the output drained";

  EXPECT_TRUE(peer.read(sent.size()) == sent);
  const int waiters = static_cast<int>(transformation_layer::max_output_idle_waiters);
  ASSERT_TRUE(idle.wait_runs(waiters));
  // One that comes once the output is idle runs soon; the earlier ones do not run again.
  test_support::run_on(layer->strand(), [&] { layer->when_output_idle(waiter(waiters + 1)); });
  ASSERT_TRUE(idle.wait_runs(waiters + 1));
  std::vector<std::string> expected;
  for (int id = 1; id <= waiters + 1; ++id) expected.push_back(std::to_string(id) + ":sent");
  EXPECT_EQ(expected, idle.runs());
}

// Output that waits on a peer that reads nothing ends the link once no byte of it went out for the stall time, with
// one line that names the link; whether one large write is stuck or many requests wait behind it. The peer reads a
// reset behind what reached it, never an end.
TEST_F(transformation_fixture, output_that_its_peer_does_not_read_ends_the_link_after_the_stall_time) {
  struct case_t {
    const char* what;
    int requests;
    std::size_t size;
    // The socket is full before the output comes, so its write never moves a byte.
    bool socket_full;
  };
  const case_t cases[] = {{"one write larger than the sockets hold", 1, 16 * 1024 * 1024, false},
                          {"small requests behind a stuck write", 8192, 1024, false},
                          {"one write to a socket that is full already", 1, 64 * 1024, true}};
  const auto stall = std::chrono::milliseconds(300);
  io::transformation_layer_options options;
  options.output_stall_time = boost::posix_time::milliseconds(stall.count());
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    peer.close();
    sink = boost::make_shared<sink_t>();
    transport_test::completions_t completions;
    attach_layer(options, 64 * 1024);
    const std::string name = test_support::run_on(layer->strand(), [&] { return layer->name(); });
    const int lines_before = count_log_endings(": No output written for 0.3 s, connection dropped");
    if (c.socket_full) test_support::run_on(layer->strand(), [&] { fill_socket(); });
    const auto sent_at = std::chrono::steady_clock::now();
    // All in one hop: the watch runs on the strand too, so it cannot end the link halfway through the sends, however
    // long the machine keeps this thread waiting.
    test_support::run_on(layer->strand(), [&] {
      const std::string request(c.size, 'x');
      for (int i = 0; i < c.requests; ++i)
        layer->send(request_queue::from_cloned_data(request.data(), request.size(), completions.of(i)));
    });

    ASSERT_TRUE(sink->wait_disconnected());
    EXPECT_GE(std::chrono::steady_clock::now() - sent_at, stall);
    ASSERT_TRUE(completions.wait_runs(static_cast<std::size_t>(c.requests)));
    const std::vector<std::string> runs = completions.runs();
    EXPECT_NE(runs.end(), std::find(runs.begin(), runs.end(), std::to_string(c.requests - 1) + ":unsent"));
    EXPECT_EQ(lines_before + 1, count_log_endings(": No output written for 0.3 s, connection dropped"));
    EXPECT_GE(log.find_ending("[Layer/Transformation] " + name + ": No output written for 0.3 s, connection dropped"),
              0);
    EXPECT_EQ(ECONNRESET, read_to_the_end(peer.socket().native_handle(), generous));
  }
}

// The peer reads nothing while the link's socket grows its send buffer now and then, as a kernel does after a
// zero-window probe is answered, so that a few more bytes go into it each time: bytes written into the socket are
// no progress, and the link ends after the stall time all the same.
TEST_F(transformation_fixture, output_to_a_socket_whose_buffer_grows_while_its_peer_reads_nothing_is_still_cut) {
  const auto stall = std::chrono::milliseconds(500);
  io::transformation_layer_options options;
  options.output_stall_time = boost::posix_time::milliseconds(stall.count());
  // Each step well inside the stall time, for four stall times: a watch that any written byte restarts never ends.
  const std::vector<int> buffers = test_support::growing_send_buffers(40 * 1024, 8);
  if (buffers.empty()) GTEST_SKIP() << "this system keeps socket buffers too small to grow them here";
  attach_layer(options, buffers.front());
  peer.socket().set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
  test_support::run_on(layer->strand(), [&] { layer->send(tracked(std::string(16 * 1024 * 1024, 'x'), 1)); });
  bool cut = false;
  for (std::size_t grown = 1; grown < buffers.size() && !cut; ++grown) {
    std::this_thread::sleep_for(stall / 2);
    cut = !test_support::run_on(layer->strand(), [&] {
      const auto link = layer->transport()->native_connection();
      const int size = buffers[grown];
      return link && ::setsockopt(link->native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
    });
  }
  EXPECT_TRUE(cut) << "the link outlived four stall times while its peer read nothing";
  EXPECT_TRUE(sink->wait_disconnected());
  EXPECT_GE(log.find_ending(": No output written for 0.5 s, connection dropped"), 0);
  // The cut gives the stuck write back once, unsent.
  ASSERT_TRUE(done.wait_runs(1));
  EXPECT_EQ(std::vector<std::string>{"1:unsent"}, done.runs());
}

// A reader that takes a little at a time, much less than one write and more often than the stall time, is never
// cut: every byte it is sent counts as progress, not only whole writes. Once the output has drained, the link stays
// however long it is idle.
TEST_F(transformation_fixture, a_slow_reader_that_keeps_reading_and_an_idle_link_are_never_cut) {
  // Twenty reads to a stall time leave room for a loaded machine that runs the reader, or the link, late.
  const auto stall = std::chrono::milliseconds(2000);
  io::transformation_layer_options options;
  options.output_stall_time = boost::posix_time::milliseconds(stall.count());
  attach_layer(options, 64 * 1024);
  peer.socket().set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
  const std::string sent = transport_test::pattern(8 * 1024 * 1024, 5);
  // The tail waits behind the first write, which the reader takes a little at a time.
  const std::size_t tail = 1024;
  test_support::run_on(layer->strand(), [&] { layer->send(tracked(sent.substr(0, sent.size() - tail), 1)); });
  test_support::run_on(layer->strand(), [&] { layer->send(tracked(sent.substr(sent.size() - tail), 2)); });

  std::string got;
  const auto slow_until = std::chrono::steady_clock::now() + 2 * stall;
  while (std::chrono::steady_clock::now() < slow_until) {
    got += peer.read(64 * 1024);
    std::this_thread::sleep_for(stall / 20);
  }
  EXPECT_EQ(0, sink->disconnects()) << "cut while its peer kept reading";
  got += peer.read(sent.size() - got.size());
  EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size();
  ASSERT_TRUE(done.wait_runs(2));
  EXPECT_EQ((std::vector<std::string>{"1:sent", "2:sent"}), done.runs());

  std::this_thread::sleep_for(stall * 3 / 2);
  EXPECT_EQ(0, sink->disconnects()) << "an idle link was cut";
  EXPECT_EQ(-1, log.find_ending(": No output written for 2 s, connection dropped"));
}

}  // namespace
