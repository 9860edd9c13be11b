// Commands posted onto the link's strand from several threads while the link ends: each command's completion runs
// once.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/proto/cmd_builder.h"
#include "stack_fixture.h"
#include "support/completion_tally.h"
#include "support/run_on.h"
#include "support/send_race.h"

namespace {

using io::proto::cmd_builder_t;
using namespace stack_test;

using test_support::completion_tally_t;

// The stack fixture's peer, which can also end the link from its side.
class closing_peer_t : public tcp_peer_t {
 public:
  void close() { socket_.close(); }
};

// Quieter than the stack fixture: the "snd" line of every command would pile up in the capture. More pool threads
// than the stack fixture's, so write completions run beside the close more often.
class text_send_race : public ::testing::TestWithParam<bool> {
 protected:
  log_capture_t log{log_level::info};
  std::vector<boost::shared_ptr<link_recorder_t>> recorders;
  io::pool pool{4, "thr"};
};

// Parameter: the link ends by the layer's own disconnect (true) or by the peer's close (false).
TEST_P(text_send_race, commands_sent_from_several_threads_racing_the_end_of_the_link_complete_once) {
  const bool local_disconnect = GetParam();
  constexpr int sender_threads = 4;
  constexpr int rounds = 300;
  constexpr long in_flight = 64;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);

  for (int round = 0; round < rounds && std::chrono::steady_clock::now() < give_up; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    recorders.push_back(boost::make_shared<link_recorder_t>());
    link_recorder_t& events = *recorders.back();
    closing_peer_t peer;
    const boost::shared_ptr<text_protocol_layer> layer = text_protocol_layer::create(pool.io_service(), {});
    events.watch(layer);
    layer->attach(peer.connect_and_hand_over(pool.io_service()));

    test_support::racing_senders_t senders(
        sender_threads, in_flight, [&](int t, std::uint32_t i, const std::shared_ptr<completion_tally_t>& tally) {
          // Posted, as every thread but the strand's reaches the link.
          boost::asio::post(
              *layer->strand(),
              [layer = layer, command = cmd_builder_t("CMD", true, completion_tally_t::completion_of(tally))
                                            .param(std::uint32_t(t))
                                            .param(i)
                                            .body(pattern(16 + 8 * t, i))
                                            .finish()]() mutable { layer->send(std::move(command)); });
        });
    ASSERT_TRUE(senders.end_link_while_sending(
        [&] {
          if (local_disconnect)
            test_support::run_on(layer->strand(), [&] { layer->disconnect(); });
          else
            peer.close();
        },
        [&] { return events.wait_disconnected(); }));
    const auto& tally = senders.tally;
    ASSERT_EQ(0, tally->ran_twice.load());
    ASSERT_EQ(1, events.disconnects());
  }
}

INSTANTIATE_TEST_SUITE_P(ends, text_send_race, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "local_disconnect" : "peer_close";
                         });

}  // namespace
