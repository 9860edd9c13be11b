// How a link ends and is replaced: exactly one disconnected event per connection that was up, none for one that
// never was, none for an upper layer that is gone.

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "support/eventually.h"
#include "tests/io/transport_fixture.h"

namespace {

using namespace transport_test;
typedef scripted_peer_t<boost::asio::ip::tcp> tcp_peer_t;

class transport_lifecycle : public transport_fixture {
 protected:
  // Connects the transport to a fresh peer and waits for the connected event number count.
  std::unique_ptr<tcp_peer_t> connect_peer(std::size_t count = 1) {
    auto peer = std::make_unique<tcp_peer_t>(tcp4_kind::listen_at());
    EXPECT_TRUE(peer->listening());
    // On the strand, where the link's state lives once it has run.
    on_strand([&] { transport->connect(io::stream_endpoint_variant(peer->listening_at())); });
    EXPECT_TRUE(peer->accept());
    EXPECT_TRUE(events->wait_connected(count));
    return peer;
  }

  // Several MiB that the peer does not read, so the write stays pending.
  io::request_queue unread_load(completions_t& completions) {
    // More than the loopback socket buffers of both ends can hold.
    const std::string bytes = pattern(8 << 20, 1);
    io::request_queue queue = io::request_queue::from_cloned_data(bytes.data(), bytes.size(), completions.of(1));
    queue.append(io::request_queue::from_cloned_data(bytes.data(), bytes.size(), completions.of(2)));
    queue.append(io::request_queue::from_const_data("tail", completions.of(3)));
    return queue;
  }
};

TEST_F(transport_lifecycle, link_lost_during_a_pending_write_raises_one_disconnected_and_drops_the_queue) {
  enum class loss { peer_reset, local_disconnect };
  for (loss how : {loss::peer_reset, loss::local_disconnect}) {
    SCOPED_TRACE(how == loss::peer_reset ? "peer reset" : "local disconnect");
    events = boost::make_shared<recorder_t>();
    make_transport();
    auto peer = connect_peer();

    completions_t completions;
    on_strand([&] { transport->send(unread_load(completions), completions.done()); });
    if (how == loss::peer_reset)
      peer->reset();
    else
      on_strand([&] { transport->disconnect(); });

    ASSERT_TRUE(events->wait_disconnected());
    ASSERT_TRUE(completions.wait_done());
    settle();
    EXPECT_EQ(1, events->disconnected());
    EXPECT_EQ((std::vector<std::string>{"1:unsent", "2:unsent", "3:unsent"}), completions.runs());
    EXPECT_EQ(std::vector<std::string>{"dropped after 3"}, completions.done_calls());
    EXPECT_EQ("<unbounded>", name_on_strand());
  }
}

TEST_F(transport_lifecycle, failed_write_is_logged_and_drops_the_link_once) {
  make_transport();
  auto peer = connect_peer();
  const std::string name = name_on_strand();

  // Shut our own end for writing behind the transport's back: its next write fails for certain, while the
  // read side stays quiet, so the write's own failure path is the one that drops the link.
  const unsigned port = carrier_port(peer->socket().remote_endpoint());
  int descriptor = -1;
  for (int fd = 0; fd < 1024 && descriptor < 0; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port)
      descriptor = fd;
  }
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(0, ::shutdown(descriptor, SHUT_WR));

  completions_t completions;
  io::request_queue queue = io::request_queue::from_const_data("one", completions.of(1));
  queue.append(io::request_queue::from_const_data("two", completions.of(2)));
  on_strand([&] { transport->send(std::move(queue), completions.done()); });

  ASSERT_TRUE(events->wait_disconnected());
  ASSERT_TRUE(completions.wait_done());
  settle();
  EXPECT_EQ(1, events->disconnected());
  EXPECT_EQ((std::vector<std::string>{"1:unsent", "2:unsent"}), completions.runs());
  EXPECT_EQ(std::vector<std::string>{"dropped after 2"}, completions.done_calls());
  EXPECT_EQ(1, count_log_endings("[Layer/Transport] " + name + ": Send operation failed because of Broken pipe"));
}

TEST_F(transport_lifecycle, send_without_a_link_up_is_dropped_and_the_next_connection_still_writes) {
  enum class state { never_connected, connecting, link_gone };
  const std::vector<std::pair<state, const char*>> cases{
      {state::never_connected, "never connected"}, {state::connecting, "connecting"}, {state::link_gone, "link gone"}};
  for (const auto& [when, name] : cases) {
    SCOPED_TRACE(name);
    events = boost::make_shared<recorder_t>();
    make_transport();
    std::size_t connects = 1;
    if (when == state::link_gone) {
      auto gone = connect_peer();
      gone->close();
      ASSERT_TRUE(events->wait_disconnected());
      ++connects;
    }

    completions_t dropped;
    const auto send_and_expect_dropped = [&] {
      transport->send(io::request_queue::from_const_data("lost", dropped.of(1)), dropped.done());
      // Inside send; the requests before done.
      ASSERT_TRUE(dropped.wait_done());
      EXPECT_EQ(std::vector<std::string>{"1:unsent"}, dropped.runs());
      EXPECT_EQ(std::vector<std::string>{"dropped after 1"}, dropped.done_calls());
    };
    tcp_peer_t next(tcp4_kind::listen_at());
    const io::stream_endpoint_variant next_at(next.listening_at());
    if (when == state::connecting) {
      // On the strand, so the connect cannot complete before the send.
      on_strand([&] {
        transport->connect(next_at);
        send_and_expect_dropped();
      });
    } else {
      on_strand([&] { send_and_expect_dropped(); });
      // On the strand: once the link has run, its state is the strand's.
      on_strand([&] { transport->connect(next_at); });
    }
    ASSERT_TRUE(next.accept());
    ASSERT_TRUE(events->wait_connected(connects));

    completions_t written;
    on_strand([&] { transport->send(io::request_queue::from_const_data("next", written.of(2)), written.done()); });
    // Nothing of the dropped send went ahead of it.
    EXPECT_EQ("next", next.read(4));
    ASSERT_TRUE(written.wait_done());
    EXPECT_EQ(std::vector<std::string>{"written after 1"}, written.done_calls());
    EXPECT_EQ(std::vector<std::string>{"dropped after 1"}, dropped.done_calls());
  }
}

// The upper layer counts its events in a counter that outlives it.
class counting_sink_t : public io::transport_layer_events {
 public:
  explicit counting_sink_t(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  void on_connected(const boost::system::error_code&) override { ++*count_; }
  void on_disconnected() override { ++*count_; }
  void on_data_arrived(io::request_queue&) override { ++*count_; }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

TEST_F(transport_lifecycle, no_event_reaches_an_upper_layer_that_is_gone) {
  auto count = std::make_shared<std::atomic<int>>(0);
  auto sink = boost::make_shared<counting_sink_t>(count);
  transport = io::transport_layer::create(pool.io_service(), io::transport_layer_options());
  transport->set_events(sink);
  tcp_peer_t peer(tcp4_kind::listen_at());
  transport->connect(io::stream_endpoint_variant(peer.listening_at()));
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(test_support::eventually([&] { return *count >= 1; }, generous));
  ASSERT_EQ(1, count->load());
  const std::string name = name_on_strand();

  sink.reset();
  ASSERT_TRUE(peer.write("nobody listens"));
  peer.close();
  ASSERT_TRUE(wait_for_log("[Layer/Transport] " + name + ": dead"));
  settle();
  EXPECT_EQ(1, count->load());
}

TEST_F(transport_lifecycle, destroying_the_layer_closes_the_link_and_still_reports_it) {
  make_transport();
  auto peer = connect_peer();
  transport.reset();
  EXPECT_TRUE(peer->read_until_closed());
  ASSERT_TRUE(events->wait_disconnected());
  // A silence, in which a second report would come.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1, events->disconnected());
}

TEST_F(transport_lifecycle, connect_while_connected_ends_the_old_link_first) {
  make_transport();
  auto first = connect_peer();
  tcp_peer_t second(tcp4_kind::listen_at());
  // On the strand, so the first connection's own handlers have all returned and it dies right here.
  on_strand([&] { transport->connect(io::stream_endpoint_variant(second.listening_at())); });
  ASSERT_TRUE(second.accept());
  ASSERT_TRUE(events->wait_connected(2));
  EXPECT_TRUE(first->read_until_closed());
  settle();
  EXPECT_EQ((std::vector<std::string>{"connected", "disconnected", "connected"}), events->sequence());
  EXPECT_EQ(io::detail::to_string(second.listening_at()), name_on_strand());
}

// A connect attempt's sink lets go of its connection: what arrives afterwards, and its end, go to the new sink only.
TEST_F(transport_lifecycle, handed_over_connection_reports_to_the_new_sink_only) {
  make_transport();
  auto peer = connect_peer();
  const auto taker = boost::make_shared<recorder_t>();
  taker->watch(transport->strand());
  on_strand([&] { transport->hand_over_events(taker); });
  ASSERT_TRUE(peer->write("after"));
  ASSERT_TRUE(taker->wait_received(5));
  peer->close();
  ASSERT_TRUE(taker->wait_disconnected());
  settle();
  EXPECT_EQ((std::vector<std::string>{"connected"}), events->sequence());
  EXPECT_EQ((std::vector<std::string>{"data", "disconnected"}), taker->sequence());
  EXPECT_TRUE(taker->all_on_strand());
}

TEST_F(transport_lifecycle, abandoned_connect_reports_nothing) {
  make_transport();
  tcp_peer_t abandoned(tcp4_kind::listen_at());
  tcp_peer_t taken(tcp4_kind::listen_at());
  const io::stream_endpoint_variant abandoned_at(abandoned.listening_at());
  const std::string abandoned_name = io::detail::to_string(abandoned_at);

  // On the strand, so the abandoned connect cannot complete before it is replaced.
  on_strand([&] {
    transport->connect(abandoned_at);
    transport->connect(io::stream_endpoint_variant(taken.listening_at()));
  });
  ASSERT_TRUE(taken.accept());
  ASSERT_TRUE(events->wait_connected());
  EXPECT_GE(log.find_ending("[Layer/Transport] " + abandoned_name + ": dead"), 0);

  on_strand([&] {
    transport->connect(abandoned_at);
    transport->disconnect();
  });
  settle();
  EXPECT_EQ(1u, events->connected().size());
  // Only the connection that was up reports its end.
  EXPECT_EQ((std::vector<std::string>{"connected", "disconnected"}), events->sequence());
  EXPECT_LT(log.find_ending("[Layer/Transport] " + abandoned_name + ": Async connect failed"), 0);
}

TEST_F(transport_lifecycle, failing_data_handler_drops_the_link_and_reaches_the_pool) {
  make_transport();
  events->data_hook = [](io::request_queue&) { throw std::runtime_error("upper layer broke"); };
  auto peer = connect_peer();
  const std::string name = name_on_strand();

  ASSERT_TRUE(peer->write("poison"));
  ASSERT_TRUE(events->wait_disconnected());
  EXPECT_TRUE(peer->read_until_closed());
  // The pool reports the failure one cause a line.
  EXPECT_TRUE(wait_for_log("  upper layer broke"));
  EXPECT_GE(log.find_ending("[Pool] Thread failed because of "), 0);
  EXPECT_GE(log.find_ending("[Layer/Transport] " + name +
                            ": Init disconnect because user`s on_data_arrived handler raised exception"),
            0);
  settle();
  EXPECT_EQ(1, events->disconnected());
  EXPECT_EQ("<unbounded>", name_on_strand());
}

TEST_F(transport_lifecycle, failure_of_a_replaced_connection_leaves_its_successor_alone) {
  make_transport();
  tcp_peer_t successor(tcp4_kind::listen_at());
  io::transport_layer* layer = transport.get();
  const io::stream_endpoint_variant next(successor.listening_at());
  // The upper layer moves on to another server, then fails while the old connection's read handler still runs.
  auto first_chunk = std::make_shared<bool>(true);
  events->data_hook = [layer, next, first_chunk](io::request_queue&) {
    if (!*first_chunk) return;
    *first_chunk = false;
    layer->connect(next);
    throw std::runtime_error("moved on");
  };
  auto peer = connect_peer();
  ASSERT_TRUE(peer->write("switch"));
  ASSERT_TRUE(successor.accept());
  ASSERT_TRUE(events->wait_connected(2));
  EXPECT_FALSE(events->connected()[1]);
  EXPECT_EQ(io::detail::to_string(successor.listening_at()), name_on_strand());

  ASSERT_TRUE(successor.write("still here"));
  ASSERT_TRUE(events->wait_received(6 + 10));
  EXPECT_EQ("switchstill here", events->received());
  EXPECT_EQ(1, events->disconnected());
}

}  // namespace
