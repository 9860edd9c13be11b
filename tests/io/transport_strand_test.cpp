// Every link serialises on a strand of its own: a slow handler on one link holds up no other link.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "io/pool.h"
#include "io/transport_layer.h"
#include "tests/io/transport_fixture.h"

namespace {

using transport_test::generous;

TEST(transport_strand, a_handler_blocked_on_one_link_holds_up_none_of_a_thousand_others) {
  constexpr int links = 1000;
  // Declared before the pool, whose threads use them until it is joined.
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  int ran = 0;

  io::pool pool(2, "thr");
  std::vector<boost::shared_ptr<io::transport_layer>> layers;
  for (int i = 0; i < links; ++i)
    layers.push_back(io::transport_layer::create(pool.io_service(), io::transport_layer_options()));

  boost::asio::post(*layers[0]->strand(), [&] {
    std::unique_lock<std::mutex> guard(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
  });
  std::unique_lock<std::mutex> guard(mutex);
  ASSERT_TRUE(changed.wait_for(guard, generous, [&] { return holding; }));
  guard.unlock();

  for (int i = 1; i < links; ++i)
    boost::asio::post(*layers[i]->strand(), [&] {
      std::lock_guard<std::mutex> counting(mutex);
      ++ran;
      changed.notify_all();
    });
  guard.lock();
  const bool all_ran = changed.wait_for(guard, generous, [&] { return ran == links - 1; });
  released = true;
  changed.notify_all();
  EXPECT_TRUE(all_ran) << ran << " of " << links - 1 << " ran while the first link's strand was held";
}

}  // namespace
