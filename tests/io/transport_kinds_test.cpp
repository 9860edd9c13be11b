// What every stream kind must do alike: tcp over IPv4 and IPv6, spx and nbs over their loopback carrier.

#include <fcntl.h>

#include <memory>

#include "tests/io/transport_fixture.h"

namespace {

using namespace transport_test;

// Typed fixture: each Kind gives a protocol, a listen_at() address and a may_be_missing flag, so
// every test below runs once per kind in stream_kinds against a scripted peer of that protocol.
template <typename Kind>
class transport_kinds : public transport_fixture {
 protected:
  typedef typename Kind::protocol protocol;

  // Skips where the host lacks the kind's loopback address (::1 may be switched off).
  bool make_peer(bool listen = true) {
    // Each call replaces any earlier peer; listen is passed straight to the peer, and the
    // refused-connect test passes false to get an address that turns the transport away.
    peer = std::make_unique<scripted_peer_t<protocol>>(Kind::listen_at(), listen);
    if (peer->listening()) return true;
    // Only a kind marked may_be_missing may skip quietly; for any other kind a peer that could not
    // bind is also a failure.
    if (!Kind::may_be_missing) ADD_FAILURE() << "cannot bind a loopback peer";
    return false;
  }

  // Held by the fixture, so the peer stays open across the whole test body.
  std::unique_ptr<scripted_peer_t<protocol>> peer;
};

using stream_kinds = ::testing::Types<tcp4_kind, tcp6_kind, spx_kind, nbs_kind>;
// Four kinds, so each TYPED_TEST runs four times.
TYPED_TEST_SUITE(transport_kinds, stream_kinds);

TYPED_TEST(transport_kinds, connect_exchanges_both_ways_until_the_peer_closes) {
  if (!this->make_peer()) GTEST_SKIP() << "no loopback address of this kind";
  this->make_transport();
  auto& events = *this->events;
  auto& transport = *this->transport;
  const auto target = this->peer->listening_at();
  const std::string target_text = io::detail::to_string(target);

  transport.connect(io::stream_endpoint_variant(target));
  // The name is the target's text as soon as connect is called, before the peer has accepted.
  EXPECT_EQ(target_text, transport.name());
  ASSERT_TRUE(this->peer->accept());
  ASSERT_TRUE(events.wait_connected());
  // A false error_code is success; its message is printed only if it is not.
  EXPECT_FALSE(events.connected()[0]) << events.connected()[0].message();
  // carrier_port of the peer's remote end finds the transport's own socket, whose descriptor must
  // have close-on-exec set.
  EXPECT_EQ(1, close_on_exec_of_socket_at(carrier_port(this->peer->socket().remote_endpoint())));

  completions_t completions;
  io::request_queue queue = io::request_queue::from_const_data("hello", completions.of(1));
  queue.append(io::request_queue::from_cloned_data(" world", completions.of(2)));
  this->on_strand([&] { transport.send(std::move(queue), completions.done()); });
  // send takes the whole queue, leaving the caller's empty.
  EXPECT_TRUE(queue.empty());
  // 11 bytes: "hello" (5) then " world" (6), in queue order.
  EXPECT_EQ("hello world", this->peer->read(11));
  ASSERT_TRUE(completions.wait_done());
  EXPECT_EQ((std::vector<std::string>{"1:sent", "2:sent"}), completions.runs());
  // done runs once, after both requests reported "sent".
  EXPECT_EQ(std::vector<std::string>{"written after 2"}, completions.done_calls());

  ASSERT_TRUE(this->peer->write("from the peer"));
  // 13 is the length of "from the peer".
  ASSERT_TRUE(events.wait_received(13));
  EXPECT_EQ("from the peer", events.received());

  this->peer->close();
  ASSERT_TRUE(events.wait_disconnected());
  EXPECT_TRUE(this->wait_for_log("[Layer/Transport] " + target_text + ": dead"));
  this->settle();
  EXPECT_EQ(1, events.disconnected());
  EXPECT_EQ("connected", events.sequence().front());
  EXPECT_EQ("disconnected", events.sequence().back());
  EXPECT_TRUE(events.all_on_strand());
  EXPECT_TRUE(events.chunks_well_formed());
  // Once the link is gone the name falls back to the same "<unbounded>" an unconnected transport
  // shows.
  EXPECT_EQ("<unbounded>", transport.name());
  // The peer's close reaches the transport as end of file, logged exactly once.
  EXPECT_EQ(1, this->count_log_endings(": Read operation failed because of End of file"));
}

TYPED_TEST(transport_kinds, refused_connect_reports_its_error_and_ends_silently) {
  if (!this->make_peer(false)) GTEST_SKIP() << "no loopback address of this kind";
  this->make_transport();
  const std::string target_text = io::detail::to_string(this->peer->listening_at());

  this->transport->connect(io::stream_endpoint_variant(this->peer->listening_at()));
  ASSERT_TRUE(this->events->wait_connected());
  // The refusal arrives as the error of the connected event, not as a disconnected event.
  EXPECT_EQ(boost::asio::error::connection_refused, this->events->connected()[0]);
  EXPECT_EQ(target_text, this->name_on_strand());
  EXPECT_GE(this->log.find_ending("[Layer/Transport] " + target_text + ": Async connect failed because of " +
                                  this->events->connected()[0].message()),
            0);

  // The connect handler may still hold the connection, which then dies as that handler returns.
  this->on_strand([&] { this->transport->disconnect(); });
  EXPECT_TRUE(this->wait_for_log("[Layer/Transport] " + target_text + ": dead"));
  this->settle();
  // A link that never came up reports no end: the failed connected event is the only one.
  EXPECT_EQ(0, this->events->disconnected());
  EXPECT_EQ(1, this->events->events());
}

TYPED_TEST(transport_kinds, attach_takes_over_an_accepted_socket_without_a_connected_event) {
  if (!this->make_peer()) GTEST_SKIP() << "no loopback address of this kind";
  this->make_transport();
  auto& events = *this->events;
  auto accepted = this->peer->connect_and_hand_over(this->pool.io_service());
  // Kept before attach, which takes the socket, so its flags can still be read afterwards.
  const int descriptor = accepted->native_handle();

  this->transport->attach(io::stream_socket_variant(accepted));
  // An attached socket is named after the peer socket's local endpoint.
  EXPECT_EQ(io::detail::to_string(this->peer->socket().local_endpoint()), this->name_on_strand());
  EXPECT_TRUE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC);

  // The peer speaks first, since attach raises no connected event to start from.
  ASSERT_TRUE(this->peer->write("agent speaks first"));
  ASSERT_TRUE(events.wait_received(18));
  EXPECT_EQ("agent speaks first", events.received());
  completions_t completions;
  this->on_strand([&] {
    this->transport->send(io::request_queue::from_const_data("answer", completions.of(1)), completions.done());
  });
  EXPECT_EQ("answer", this->peer->read(6));
  ASSERT_TRUE(completions.wait_done());

  this->on_strand([&] { this->transport->disconnect(); });
  // The peer sees the transport's close before the disconnected event is checked.
  EXPECT_TRUE(this->peer->read_until_closed());
  ASSERT_TRUE(events.wait_disconnected());
  this->settle();
  // Attach reports no connected event, yet ending the link still gives exactly one disconnected.
  EXPECT_TRUE(events.connected().empty());
  EXPECT_EQ(1, events.disconnected());
  EXPECT_TRUE(events.all_on_strand());
}

}  // namespace
