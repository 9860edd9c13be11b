// The idle timer fires only when a finite timeout is set, measures the time since the last received chunk, and
// drops the link like any other failure.

#include <memory>

#include "tests/io/transport_fixture.h"
#include "tests/support/run_on.h"

namespace {

using namespace transport_test;
using boost::posix_time::milliseconds;
using boost::posix_time::pos_infin;
typedef scripted_peer_t<boost::asio::ip::tcp> tcp_peer_t;

class transport_idle : public transport_fixture {
 protected:
  std::unique_ptr<tcp_peer_t> connect_peer() {
    auto peer = std::make_unique<tcp_peer_t>(tcp4_kind::listen_at());
    // On the strand: an idle timeout set before it may still be on its way there.
    on_strand([&] { transport->connect(io::stream_endpoint_variant(peer->listening_at())); });
    EXPECT_TRUE(peer->accept());
    EXPECT_TRUE(events->wait_connected());
    return peer;
  }
  bool still_connected_after(std::chrono::milliseconds pause) { return !events->wait_disconnected(1, pause); }
};

TEST_F(transport_idle, silent_peer_is_dropped_after_the_timeout) {
  io::transport_layer_options options;
  options.idle_timeout = milliseconds(300);
  make_transport(options);
  const auto start = std::chrono::steady_clock::now();
  auto peer = connect_peer();
  const std::string name = name_on_strand();

  ASSERT_TRUE(events->wait_disconnected());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_TRUE(peer->read_until_closed());
  EXPECT_GE(log.find_ending("[Layer/Transport] " + name + ": Timeout occurred, disconnect"), 0);
  settle();
  EXPECT_EQ(1, events->disconnected());
}

TEST_F(transport_idle, chunks_keep_the_link_open) {
  io::transport_layer_options options;
  options.idle_timeout = milliseconds(2000);
  make_transport(options);
  auto peer = connect_peer();

  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(peer->write("."));
    EXPECT_TRUE(still_connected_after(std::chrono::milliseconds(200)));
  }
  ASSERT_TRUE(events->wait_disconnected());
  EXPECT_EQ(15u, events->received().size());
}

TEST_F(transport_idle, no_timer_without_a_finite_timeout) {
  io::transport_layer_options options;
  options.idle_timeout = boost::posix_time::pos_infin;
  make_transport(options);
  auto peer = connect_peer();
  EXPECT_TRUE(still_connected_after(std::chrono::milliseconds(1000)));
  EXPECT_LT(log.find_ending("Timeout occurred, disconnect"), 0);
}

TEST_F(transport_idle, timeout_set_without_a_connection_applies_to_the_next_one) {
  make_transport();
  transport->set_idle_timeout(milliseconds(300));
  auto peer = connect_peer();
  ASSERT_TRUE(events->wait_disconnected());
  EXPECT_GE(log.find_ending("Timeout occurred, disconnect"), 0);
}

// A live link's timeout is the strand's to change.
TEST_F(transport_idle, new_timeout_on_a_live_link_starts_with_its_next_chunk) {
  const auto set_timeout_on_strand = [this](const boost::posix_time::time_duration& timeout) {
    test_support::run_on(transport->strand(), [&] {
      transport->set_idle_timeout(timeout);
      return true;
    });
  };
  make_transport();
  auto peer = connect_peer();
  const std::string name = name_on_strand();

  set_timeout_on_strand(boost::posix_time::seconds(60));
  ASSERT_TRUE(wait_for_log("[Layer/Transport] " + name + ": New idle timeout set to 00:01:00"));
  set_timeout_on_strand(boost::posix_time::time_duration(pos_infin));
  ASSERT_TRUE(wait_for_log("[Layer/Transport] " + name + ": New idle timeout set to +infinity"));

  // No timer ran before, so none starts now; the next chunk arms it.
  set_timeout_on_strand(milliseconds(300));
  ASSERT_TRUE(wait_for_log("[Layer/Transport] " + name + ": New idle timeout set to 00:00:00.300000"));
  EXPECT_TRUE(still_connected_after(std::chrono::milliseconds(900)));
  ASSERT_TRUE(peer->write("wake"));
  ASSERT_TRUE(events->wait_disconnected());

  // Once a finite timeout runs, a new one restarts the timer at once.
  events = boost::make_shared<recorder_t>();
  make_transport();
  set_timeout_on_strand(boost::posix_time::seconds(60));
  auto second = connect_peer();
  set_timeout_on_strand(milliseconds(300));
  ASSERT_TRUE(events->wait_disconnected());
}

}  // namespace
