// Sends posted onto the strand from several threads while the link ends there: whichever wins, every send hears its
// outcome once and no send touches a socket that is being closed.

#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/completion_tally.h"
#include "support/send_race.h"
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
  constexpr int sender_threads = 4;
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

    std::vector<std::string> bytes;
    for (int t = 0; t < sender_threads; ++t) bytes.push_back(pattern(64 + 32 * t, t));
    test_support::racing_senders_t senders(
        sender_threads, in_flight_per_sender * sender_threads,
        [&](int t, std::uint32_t, const std::shared_ptr<completion_tally_t>& tally) {
          io::request_queue queue = io::request_queue::from_cloned_data(bytes[t].data(), bytes[t].size(), {});
          queue.append(io::request_queue::from_const_data("tail", {}));
          // Posted, as every thread but the strand's reaches the link.
          boost::asio::post(*transport->strand(), [link = transport, queue = std::move(queue),
                                                   done = completion_tally_t::completion_of(tally)]() mutable {
            link->send(std::move(queue), std::move(done));
          });
        });
    ASSERT_TRUE(senders.end_link_while_sending(
        [&] {
          if (GetParam().end == link_end::local_disconnect)
            on_strand([&] { transport->disconnect(); });
          else
            peer.close();
        },
        [&] { return events->wait_disconnected(); }));
    const auto& tally = senders.tally;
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
