// Sends posted onto the strand from several threads while the link ends there: whichever wins, every send hears its
// outcome once and no send touches a socket that is being closed.

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/completion_tally.h"
#include "support/eventually.h"
#include "tests/io/transport_fixture.h"

namespace {

using namespace transport_test;
typedef scripted_peer_t<boost::asio::ip::tcp> tcp_peer_t;

using test_support::completion_tally_t;

enum class link_end { local_disconnect, peer_close };

struct race_case {
  const char* what;
  link_end end;
};

void PrintTo(const race_case& c, std::ostream* out) {
  *out << c.what;
}

class transport_send_race : public transport_fixture, public ::testing::WithParamInterface<race_case> {};

TEST_P(transport_send_race, sends_from_several_threads_racing_the_end_of_the_link_are_each_told_once) {
  constexpr int senders = 4;
  constexpr int rounds = 50;
  // A few sends in flight per thread keep the socket busy without piling up output the peer never reads.
  constexpr long in_flight_per_sender = 4;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);

  for (int round = 0; round < rounds && std::chrono::steady_clock::now() < give_up; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    events = boost::make_shared<recorder_t>();
    make_transport();
    tcp_peer_t peer(tcp4_kind::listen_at());
    transport->attach(peer.connect_and_hand_over(pool.io_service()));

    const auto tally = std::make_shared<completion_tally_t>();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
      threads.emplace_back([&, t] {
        const std::string bytes = pattern(64 + 32 * t, t);
        while (!stop) {
          if (tally->outstanding() >= in_flight_per_sender * senders) {
            std::this_thread::yield();
            continue;
          }
          io::request_queue queue = io::request_queue::from_cloned_data(bytes.data(), bytes.size(), {});
          queue.append(io::request_queue::from_const_data("tail", {}));
          // Posted, as every thread but the strand's reaches the link.
          boost::asio::post(*transport->strand(), [link = transport, queue = std::move(queue),
                                                   done = completion_tally_t::completion_of(tally)]() mutable {
            link->send(std::move(queue), std::move(done));
          });
        }
      });
    }
    // The link ends while every sender is in its loop.
    const bool busy = test_support::eventually([&] { return tally->runs >= 8 * senders; });
    if (GetParam().end == link_end::local_disconnect)
      on_strand([&] { transport->disconnect(); });
    else
      peer.close();
    const bool ended = events->wait_disconnected();
    // Sends go on past the end, into the dropped link.
    const long issued_at_end = tally->issued;
    const bool sent_past_end = test_support::eventually([&] { return tally->issued >= issued_at_end + senders; });
    stop = true;
    for (std::thread& thread : threads) thread.join();

    ASSERT_TRUE(busy) << "the senders never got going";
    ASSERT_TRUE(ended);
    ASSERT_TRUE(sent_past_end) << "the senders stopped at the end of the link";
    ASSERT_TRUE(test_support::eventually([&] { return tally->runs >= tally->issued; }))
        << tally->issued - tally->runs << " of " << tally->issued << " sends never told";
    // A second call would come from a completion still queued.
    on_strand([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(tally->issued.load(), tally->runs.load());
    ASSERT_EQ(0, tally->ran_twice.load());
    ASSERT_EQ(1, events->disconnected());
  }
}

INSTANTIATE_TEST_SUITE_P(cases, transport_send_race,
                         ::testing::Values(race_case{"disconnect", link_end::local_disconnect},
                                           race_case{"peer close", link_end::peer_close}));

}  // namespace
