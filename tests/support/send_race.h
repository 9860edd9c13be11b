#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/completion_tally.h"
#include "support/eventually.h"

namespace test_support {

// Threads that send into one link as fast as its completions allow, each send counted by one tally: the load of the
// tests that end a link while others send into it.
class racing_senders_t {
 public:
  // send(sender, index, tally) makes one send of sender, its index-th, whose completion is
  // completion_tally_t::completion_of(tally). A sender waits while in_flight sends of all of them are outstanding, so
  // the link stays busy without piling up output its peer never reads.
  typedef std::function<void(int, std::uint32_t, const std::shared_ptr<completion_tally_t>&)> send_t;

  racing_senders_t(int senders, long in_flight, send_t send) : senders_(senders) {
    for (int t = 0; t < senders; ++t) {
      threads_.emplace_back([this, t, in_flight, send] {
        for (std::uint32_t i = 0; !stop_; ++i) {
          if (tally->outstanding() >= in_flight) {
            std::this_thread::yield();
            continue;
          }
          send(t, i, tally);
        }
      });
    }
  }
  ~racing_senders_t() { stop(); }
  racing_senders_t(const racing_senders_t&) = delete;
  racing_senders_t& operator=(const racing_senders_t&) = delete;

  void stop() {
    stop_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }

  // Ends the link through end while every sender is in its loop, and lets them send on past the end, into the
  // dropped link; wait_ended tells when the link has seen its end. Fails when the senders never got going, the end
  // was not seen, the senders stopped at the end, or a send never heard its outcome. The senders are stopped when it
  // returns.
  ::testing::AssertionResult end_link_while_sending(const std::function<void()>& end,
                                                    const std::function<bool()>& wait_ended) {
    const bool busy = eventually([&] { return tally->runs >= 8 * senders_; });
    end();
    const bool ended = wait_ended();
    const long issued_at_end = tally->issued;
    const bool sent_past_end = eventually([&] { return tally->issued >= issued_at_end + senders_; });
    stop();
    if (!busy) return ::testing::AssertionFailure() << "the senders never got going";
    if (!ended) return ::testing::AssertionFailure() << "the link never saw its end";
    if (!sent_past_end) return ::testing::AssertionFailure() << "the senders stopped at the end of the link";
    if (!eventually([&] { return tally->runs >= tally->issued; }))
      return ::testing::AssertionFailure()
             << tally->issued - tally->runs << " of " << tally->issued << " sends never heard their outcome";
    return ::testing::AssertionSuccess();
  }

  const std::shared_ptr<completion_tally_t> tally = std::make_shared<completion_tally_t>();

 private:
  const int senders_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace test_support
