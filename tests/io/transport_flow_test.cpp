// Reading under the layer above's control: paused reading leaves the bytes with the peer, resumed reading delivers
// all of them in order, a backlog arrives in reads sized to it, and two links relayed into each other on one strand
// carry a bounded backlog.

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "io/oneshot_epoll.h"
#include "support/epoll_registrations.h"
#include "support/eventually.h"
#include "support/socket_limits.h"
#include "tests/io/transport_fixture.h"

namespace io {

// Takes the loop's socket watch away from under its one wait, and gives it back: every wait and every arm meanwhile
// fails.
struct oneshot_epoll_probe {
  static int break_wait(oneshot_epoll& watch) {
    const std::lock_guard<std::mutex> hold(watch.lock_);
    return watch.descriptor_.release();
  }
  static void restore_wait(oneshot_epoll& watch, int instance) {
    const std::lock_guard<std::mutex> hold(watch.lock_);
    watch.descriptor_.assign(instance);
  }
};

}  // namespace io

namespace {

using namespace transport_test;
typedef scripted_peer_t<boost::asio::ip::tcp> tcp_peer_t;

// Writes pieces of a pattern without blocking until the socket takes no more: nobody reads the other end.
std::string fill_until_blocked(tcp_peer_t& peer) {
  // Far beyond what the socket buffers of both ends hold; reaching it means the other end kept reading.
  constexpr std::size_t most = 64 << 20;
  const std::string piece = pattern(64 << 10, 3);
  std::string sent;
  peer.socket().non_blocking(true);
  while (sent.size() < most) {
    boost::system::error_code error;
    const std::size_t bytes = peer.socket().write_some(boost::asio::buffer(piece), error);
    if (error) break;
    sent.append(piece, 0, bytes);
  }
  peer.socket().non_blocking(false);
  EXPECT_LT(sent.size(), most) << "the peer's writes never stalled";
  return sent;
}

// A relay that moves a link's bytes itself: counts the waits that ended well.
class wait_recorder_t : public io::ready_listener {
 public:
  explicit wait_recorder_t(io::strand_type& strand) : strand_(strand) {}
  io::strand_type& strand() override { return strand_; }
  void on_ready(const boost::system::error_code& error) override {
    if (!error) ++woken;
    if (error == boost::asio::error::operation_aborted) ++aborted;
  }
  std::atomic<int> woken{0};
  std::atomic<int> aborted{0};

 private:
  io::strand_type& strand_;
};

class transport_flow : public transport_fixture {
 protected:
  std::unique_ptr<tcp_peer_t> connect_peer(std::size_t count = 1) {
    auto peer = std::make_unique<tcp_peer_t>(tcp4_kind::listen_at());
    transport->connect(io::stream_endpoint_variant(peer->listening_at()));
    EXPECT_TRUE(peer->accept());
    EXPECT_TRUE(events->wait_connected(count));
    return peer;
  }

  // A link whose reads are paused from the start, as a relay takes one over, and the relay's view of it.
  std::unique_ptr<tcp_peer_t> attach_paused(boost::shared_ptr<io::native_link>& link) {
    make_transport();
    on_strand([&] { transport->pause_reading(); });
    auto peer = attach_peer();
    on_strand([&] { link = transport->native_connection(); });
    return peer;
  }

  // The peer of a paused link that holds `unread` resets, or ends: a reset ends the link at once; the end is seen
  // while the link is paused, before any byte is read, and comes once, behind every byte, when reading resumes.
  void sees_the_peer_leave(tcp_peer_t& peer, bool orderly, const std::string& unread) {
    if (!orderly) {
      peer.reset();
      EXPECT_TRUE(events->wait_disconnected()) << "the reset went unseen";
      return;
    }
    ::shutdown(peer.socket().native_handle(), SHUT_WR);
    ASSERT_TRUE(events->wait_event("end seen"));
    settle();
    EXPECT_EQ(std::vector<std::string>{"end seen"}, events->sequence());
    on_strand([&] { transport->resume_reading(); });
    ASSERT_TRUE(events->wait_event("input ended"));
    EXPECT_EQ(unread, events->received()) << "bytes lost, or an urgent byte not in line";
    const std::vector<std::string> sequence = events->sequence();
    EXPECT_EQ("input ended", sequence.back());
    EXPECT_EQ(1, std::count(sequence.begin(), sequence.end(), std::string("end seen")));
    EXPECT_TRUE(events->all_on_strand());
  }

  // The accepted end goes to the transport with room for a backlog far above one read's least size.
  std::unique_ptr<tcp_peer_t> attach_peer() {
    auto peer = std::make_unique<tcp_peer_t>(tcp4_kind::listen_at());
    auto accepted = peer->connect_and_hand_over(pool.io_service());
    accepted->set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
    transport->attach(io::stream_socket_variant(accepted));
    return peer;
  }
};

TEST_F(transport_flow, paused_reading_leaves_the_bytes_with_the_peer_until_resumed) {
  enum class start { paused_before_connect, paused_before_attach, paused_while_up };
  const std::vector<std::pair<start, const char*>> cases{{start::paused_before_connect, "paused before connect"},
                                                         {start::paused_before_attach, "paused before attach"},
                                                         {start::paused_while_up, "paused while up"}};
  for (const auto& [how, name] : cases) {
    SCOPED_TRACE(name);
    events = boost::make_shared<recorder_t>();
    make_transport();
    std::unique_ptr<tcp_peer_t> peer;
    if (how != start::paused_while_up) on_strand([&] { transport->pause_reading(); });
    // The pause takes effect on the strand: this round trip makes sure it has.
    on_strand([] {});
    if (how == start::paused_before_attach) peer = attach_peer();
    if (how != start::paused_before_attach) peer = connect_peer();
    if (how == start::paused_while_up) {
      on_strand([&] { transport->pause_reading(); });
      on_strand([] {});
    }

    const std::string sent = fill_until_blocked(*peer);
    settle();
    EXPECT_EQ(0u, events->received().size());

    on_strand([&] { transport->resume_reading(); });
    ASSERT_TRUE(events->wait_received(sent.size()));
    EXPECT_TRUE(events->received() == sent);
    // Reading goes on after the backlog.
    ASSERT_TRUE(peer->write("after"));
    ASSERT_TRUE(events->wait_received(sent.size() + 5));
    EXPECT_TRUE(events->received() == sent + "after");
    EXPECT_TRUE(events->chunks_well_formed());
    EXPECT_TRUE(events->all_on_strand());
  }
}

TEST_F(transport_flow, pause_inside_on_data_arrived_stops_before_the_next_read) {
  make_transport();
  io::transport_layer* layer = transport.get();
  auto chunks = std::make_shared<int>(0);
  events->data_hook = [layer, chunks](io::request_queue&) {
    if (++*chunks == 1) layer->pause_reading();
  };
  auto peer = attach_peer();
  const std::string sent = fill_until_blocked(*peer);
  settle();
  // The first chunk may have been read before the peer had written everything, but it is the only one.
  EXPECT_EQ(1u, events->chunk_sizes().size());

  on_strand([&] { transport->resume_reading(); });
  ASSERT_TRUE(events->wait_received(sent.size()));
  EXPECT_TRUE(events->received() == sent);
}

TEST_F(transport_flow, a_backlog_arrives_in_reads_sized_to_it_up_to_the_cap) {
  make_transport();
  on_strand([&] { transport->pause_reading(); });
  on_strand([] {});
  auto peer = attach_peer();
  const std::string sent = fill_until_blocked(*peer);

  on_strand([&] { transport->resume_reading(); });
  ASSERT_TRUE(events->wait_received(sent.size()));
  EXPECT_TRUE(events->received() == sent);
  const std::vector<std::size_t> sizes = events->chunk_sizes();
  const std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
  EXPECT_GT(largest, io::transport_layer_options().read_buffer_size);
  EXPECT_LE(largest, io::transport_layer::max_read_size);
}

// One direction of a relay: what arrives on from goes out on to, one write at a time. A backlog above the high mark
// pauses reading from, and resumes it once the backlog is below half the mark. Everything runs on the shared strand,
// so it needs no lock.
class relay_t : public io::transport_layer_events, public boost::enable_shared_from_this<relay_t> {
 public:
  static constexpr std::uint64_t high_mark = 1 << 20;

  relay_t(io::strand_ptr strand, boost::shared_ptr<io::transport_layer> from, boost::shared_ptr<io::transport_layer> to)
      : strand_(std::move(strand)), from_(std::move(from)), to_(std::move(to)) {}

  void on_connected(const boost::system::error_code& error) override {
    check_strand();
    if (!error) ++connected_;
  }
  void on_disconnected() override { check_strand(); }
  void on_data_arrived(io::request_queue& data) override {
    check_strand();
    backlog_ += data.size();
    largest_backlog_ = std::max(largest_backlog_, backlog_);
    pending_.append(std::move(data));
    if (backlog_ > high_mark && !paused_) {
      paused_ = true;
      ++pauses_;
      from_->pause_reading();
    }
    write_next();
  }

  // What the checks read, taken on the strand.
  struct state_t {
    int connected, pauses, off_strand, failed_writes;
    std::uint64_t largest_backlog;
  };
  state_t state() const { return {connected_, pauses_, off_strand_, failed_writes_, largest_backlog_}; }

 private:
  void write_next() {
    if (writing_ != 0 || pending_.empty()) return;
    writing_ = pending_.size();
    boost::weak_ptr<relay_t> self = shared_from_this();
    to_->send(std::move(pending_), [self](bool written) {
      if (boost::shared_ptr<relay_t> relay = self.lock()) relay->on_written(written);
    });
  }
  void on_written(bool written) {
    check_strand();
    backlog_ -= writing_;
    writing_ = 0;
    if (!written) ++failed_writes_;
    if (paused_ && backlog_ < high_mark / 2) {
      paused_ = false;
      from_->resume_reading();
    }
    write_next();
  }
  void check_strand() {
    if (!strand_->running_in_this_thread()) ++off_strand_;
  }

  const io::strand_ptr strand_;
  const boost::shared_ptr<io::transport_layer> from_, to_;
  io::request_queue pending_;
  // Bytes taken and not yet written, the write in flight included.
  std::uint64_t backlog_ = 0;
  std::uint64_t writing_ = 0;
  std::uint64_t largest_backlog_ = 0;
  bool paused_ = false;
  int connected_ = 0;
  int pauses_ = 0;
  int off_strand_ = 0;
  int failed_writes_ = 0;
};

// One end of the relay as the outside sees it: a blocking socket that writes and reads on threads of its own.
class relay_end_t {
 public:
  explicit relay_end_t(tcp_peer_t& peer) : fd_(peer.socket().native_handle()) {
    peer.socket().native_non_blocking(false);
    // A relay that stalls ends the test through these instead of hanging it.
    timeval limit{static_cast<time_t>(generous.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  // Writes bytes in pieces of random sizes.
  void start_writing(const std::string& bytes, unsigned seed) {
    writer_ = std::thread([this, &bytes, seed] {
      std::mt19937 random(seed);
      std::uniform_int_distribution<std::size_t> piece(1, 200000);
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t sent = ::send(fd_, bytes.data() + at, std::min(piece(random), bytes.size() - at), MSG_NOSIGNAL);
        if (sent <= 0) return;
        at += static_cast<std::size_t>(sent);
      }
    });
  }
  void start_reading(std::size_t size) {
    reader_ = std::thread([this, size] {
      char buffer[1 << 16];
      while (received_.size() < size) {
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        received_.append(buffer, static_cast<std::size_t>(got));
      }
    });
  }
  // Valid once join has returned.
  const std::string& join() {
    writer_.join();
    reader_.join();
    return received_;
  }

 private:
  const int fd_;
  std::thread writer_, reader_;
  std::string received_;
};

// Runs work on the strand and hands back its result, so that the relays' state is read without a race.
template <typename Work>
auto on(const io::strand_ptr& strand, Work work) -> decltype(work()) {
  std::promise<decltype(work())> result;
  boost::asio::post(*strand, [&] { result.set_value(work()); });
  return result.get_future().get();
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST_F(transport_flow, two_links_relayed_on_one_strand_carry_both_directions_whole_with_a_bounded_backlog) {
  const io::strand_ptr strand = io::make_strand(pool.io_service());
  auto left = io::transport_layer::create(pool.io_service(), io::transport_layer_options(), strand);
  auto right = io::transport_layer::create(pool.io_service(), io::transport_layer_options(), strand);
  EXPECT_EQ(strand, left->strand());
  EXPECT_EQ(strand, right->strand());
  auto to_right = boost::make_shared<relay_t>(strand, left, right);
  auto to_left = boost::make_shared<relay_t>(strand, right, left);
  left->set_events(to_right);
  right->set_events(to_left);

  tcp_peer_t agent(tcp4_kind::listen_at()), server(tcp4_kind::listen_at());
  left->connect(io::stream_endpoint_variant(agent.listening_at()));
  ASSERT_TRUE(agent.accept());
  right->connect(io::stream_endpoint_variant(server.listening_at()));
  ASSERT_TRUE(server.accept());
  const auto both = [&](int relay_t::state_t::*field) {
    return on(strand, [&] { return to_right->state().*field > 0 && to_left->state().*field > 0; });
  };
  const auto eventually_both = [&](int relay_t::state_t::*field) {
    for (const auto until = std::chrono::steady_clock::now() + generous; !both(field);) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  ASSERT_TRUE(eventually_both(&relay_t::state_t::connected));

  // More than the socket buffers on the way hold, so the backlogs pass the mark while nobody reads.
  const std::string upward = random_bytes(8 << 20, 1), downward = random_bytes(8 << 20, 2);
  relay_end_t agent_end(agent), server_end(server);
  agent_end.start_writing(upward, 3);
  server_end.start_writing(downward, 4);
  EXPECT_TRUE(eventually_both(&relay_t::state_t::pauses));
  agent_end.start_reading(downward.size());
  server_end.start_reading(upward.size());
  EXPECT_TRUE(server_end.join() == upward);
  EXPECT_TRUE(agent_end.join() == downward);

  for (const boost::shared_ptr<relay_t>& relay : {to_right, to_left}) {
    const relay_t::state_t state = on(strand, [&] { return relay->state(); });
    EXPECT_EQ(0, state.off_strand);
    EXPECT_EQ(0, state.failed_writes);
    // A pause stops the reads at once: one read at most crosses the mark.
    EXPECT_LE(state.largest_backlog, relay_t::high_mark + io::transport_layer::max_read_size);
  }
}

// A paused link is watched for its peer's leaving, not for its data: an orderly end is seen at once, once, ahead of the
// bytes still unread, which come on resume with the end behind them; an urgent byte wakes nothing, and a reset
// after it ends the connection at once.
TEST_F(transport_flow, a_paused_link_sees_its_peer_leave_and_nothing_else) {
  for (const bool orderly : {true, false}) {
    SCOPED_TRACE(orderly ? "orderly end" : "reset after an urgent byte");
    events = boost::make_shared<recorder_t>();
    io::transport_layer_options options;
    options.half_close = true;
    make_transport(options);
    const auto peer = attach_peer();
    on_strand([&] { transport->pause_reading(); });
    on_strand([] {});
    ASSERT_TRUE(peer->write("unread"));
    const char urgent = '!';
    ASSERT_EQ(1, ::send(peer->socket().native_handle(), &urgent, 1, MSG_OOB));
    settle();
    EXPECT_EQ(std::vector<std::string>{}, events->sequence()) << "data or the urgent byte woke the paused link";
    sees_the_peer_leave(*peer, orderly, "unread!");
  }
}

// A relay's waits on a paused link wake for what each asked, with the socket out of the loop's reactor, which would
// wake a thread at every arrival for nobody; the link's own send and its resumed reads take the socket back.
TEST_F(transport_flow, a_relay_waits_on_a_paused_link_out_of_the_loop_which_the_link_takes_back_as_it_needs) {
  using test_support::eventually;
  using test_support::in_loop_reactor;
  boost::shared_ptr<io::native_link> link;
  const auto peer = attach_paused(link);
  ASSERT_TRUE(link);
  const auto reader = boost::make_shared<wait_recorder_t>(*transport->strand());
  const auto writer = boost::make_shared<wait_recorder_t>(*transport->strand());
  const int socket = link->native_handle();
  ASSERT_TRUE(in_loop_reactor(socket));

  on_strand([&] {
    link->async_wait(boost::asio::socket_base::wait_read, reader);
    link->async_wait(boost::asio::socket_base::wait_write, writer);
  });
  // Room to write and nothing to read: the writer alone wakes.
  ASSERT_TRUE(eventually([&] { return writer->woken == 1; }));
  settle();
  EXPECT_EQ(0, reader->woken);
  EXPECT_FALSE(in_loop_reactor(socket));
  ASSERT_TRUE(peer->write("relayed"));
  ASSERT_TRUE(eventually([&] { return reader->woken == 1; }));
  EXPECT_EQ(1, writer->woken);

  completions_t completions;
  on_strand(
      [&] { transport->send(io::request_queue::from_const_data("sent", completions.of(1)), completions.done()); });
  EXPECT_EQ("sent", peer->read(4));
  ASSERT_TRUE(completions.wait_done());
  EXPECT_TRUE(in_loop_reactor(socket));

  // The relay left "relayed" unread: its next wait ends at once, out of the loop again.
  on_strand([&] { link->async_wait(boost::asio::socket_base::wait_read, reader); });
  ASSERT_TRUE(eventually([&] { return reader->woken == 2; }));
  EXPECT_FALSE(in_loop_reactor(socket));
  on_strand([&] { transport->resume_reading(); });
  ASSERT_TRUE(events->wait_received(7));
  EXPECT_EQ("relayed", events->received());
  EXPECT_TRUE(in_loop_reactor(socket));
  ASSERT_TRUE(peer->write(" more"));
  ASSERT_TRUE(events->wait_received(12));
  EXPECT_EQ("relayed more", events->received());
}

// A link let go while its socket is out of the loop closes it all the same: the peer sees the end.
TEST_F(transport_flow, a_link_let_go_out_of_the_loop_closes_its_socket) {
  boost::shared_ptr<io::native_link> link;
  const auto peer = attach_paused(link);
  ASSERT_TRUE(link);
  const auto reader = boost::make_shared<wait_recorder_t>(*transport->strand());
  on_strand([&] { link->async_wait(boost::asio::socket_base::wait_read, reader); });
  on_strand([] {});
  EXPECT_FALSE(test_support::in_loop_reactor(link->native_handle()));
  on_strand([&] {
    transport->disconnect();
    link.reset();
  });
  ASSERT_TRUE(events->wait_disconnected());
  EXPECT_TRUE(peer->read_until_closed());
  EXPECT_EQ(0, reader->woken);
}

// A socket the loop's watch refuses ends its link, with one line that names it: no wait is left to the loop's reactor,
// where a readable paused link would wake it for good. The relay's wait never completes; the link's end tells it.
TEST_F(transport_flow, a_socket_the_watch_refuses_fails_its_link_with_one_line) {
  boost::shared_ptr<io::native_link> link;
  const auto peer = attach_paused(link);
  ASSERT_TRUE(link);
  const std::string name = name_on_strand();
  ASSERT_TRUE(peer->write("unread"));
  io::oneshot_epoll& watch = boost::asio::use_service<io::oneshot_epoll>(pool.io_service());
  const int instance = io::oneshot_epoll_probe::break_wait(watch);
  const auto reader = boost::make_shared<wait_recorder_t>(*transport->strand());
  on_strand([&] { link->async_wait(boost::asio::socket_base::wait_read, reader); });
  ASSERT_TRUE(events->wait_disconnected());
  io::oneshot_epoll_probe::restore_wait(watch, instance);
  EXPECT_TRUE(peer->read_until_closed());
  const std::string line =
      name + ": The socket watch refused the socket because of Bad file descriptor, connection dropped";
  EXPECT_EQ(1, count_log_endings(line)) << line;
  EXPECT_EQ(0, reader->woken);
  EXPECT_EQ(std::vector<std::string>{"disconnected"}, events->sequence());
}

// Two paused links of one loop that a relay waits on: each socket has one registration, which carries both the end
// watch and the relay's wait, and both are in the loop's one set; each wake reaches whom it concerns.
TEST_F(transport_flow, each_socket_has_one_registration_in_its_loops_one_watch) {
  using test_support::eventually;
  using test_support::oneshot_sets_of;
  boost::shared_ptr<io::native_link> link;
  const auto peer = attach_paused(link);
  ASSERT_TRUE(link);
  const auto other_events = boost::make_shared<recorder_t>();
  io::transport_layer_options options;
  options.half_close = true;
  const auto other = io::transport_layer::create(pool.io_service(), options, transport->strand());
  other->set_events(other_events);
  other_events->watch(other->strand());
  on_strand([&] { other->pause_reading(); });
  tcp_peer_t other_peer(tcp4_kind::listen_at());
  other->attach(io::stream_socket_variant(other_peer.connect_and_hand_over(pool.io_service())));
  boost::shared_ptr<io::native_link> other_link;
  on_strand([&] { other_link = other->native_connection(); });
  ASSERT_TRUE(other_link);
  const auto reader = boost::make_shared<wait_recorder_t>(*transport->strand());
  const auto other_reader = boost::make_shared<wait_recorder_t>(*transport->strand());
  on_strand([&] {
    link->async_wait(boost::asio::socket_base::wait_read, reader);
    other_link->async_wait(boost::asio::socket_base::wait_read, other_reader);
  });
  settle();
  const std::vector<int> sets = oneshot_sets_of(link->native_handle());
  const std::vector<int> other_sets = oneshot_sets_of(other_link->native_handle());
  ASSERT_EQ(1u, sets.size());
  ASSERT_EQ(1u, other_sets.size());
  EXPECT_EQ(sets.front(), other_sets.front()) << "the loop has more than one set";

  // Data wakes the relay alone; the peer's end wakes the end watch as well, which the relay's wait did not disturb.
  ASSERT_TRUE(other_peer.write("data"));
  ASSERT_TRUE(eventually([&] { return other_reader->woken == 1; }));
  EXPECT_EQ(0, reader->woken);
  ::shutdown(peer->socket().native_handle(), SHUT_WR);
  ASSERT_TRUE(events->wait_event("end seen"));
  EXPECT_TRUE(eventually([&] { return reader->woken == 1; }));
  settle();
  EXPECT_EQ(std::vector<std::string>{}, other_events->sequence());
  on_strand([&] { other->disconnect(); });
}

// The watch's one wait failing stops nothing for good: it is queued again after a pause, with one error line however
// often it fails, and what became ready meanwhile is handed on once it waits again.
TEST_F(transport_flow, a_failed_wait_of_the_socket_watch_is_queued_again) {
  using test_support::eventually;
  boost::shared_ptr<io::native_link> link;
  const auto peer = attach_paused(link);
  ASSERT_TRUE(link);
  const auto reader = boost::make_shared<wait_recorder_t>(*transport->strand());
  on_strand([&] { link->async_wait(boost::asio::socket_base::wait_read, reader); });
  settle();
  io::oneshot_epoll& watch = boost::asio::use_service<io::oneshot_epoll>(pool.io_service());
  const int instance = io::oneshot_epoll_probe::break_wait(watch);
  const auto failures = [&](const char* text) {
    int count = 0;
    for (const std::string& line : log.lines())
      if (line.find(text) != std::string::npos) ++count;
    return count;
  };
  ASSERT_TRUE(eventually([&] { return failures("socket watch failed to wait again because of") >= 2; }));
  ASSERT_TRUE(peer->write("relayed"));
  settle();
  EXPECT_EQ(0, reader->woken);
  io::oneshot_epoll_probe::restore_wait(watch, instance);
  EXPECT_TRUE(eventually([&] { return reader->woken == 1; })) << "the watch stopped for good";
  EXPECT_EQ(1, failures("The loop's socket watch failed to wait because of"));
}

}  // namespace
