#pragma once

#include <boost/asio/post.hpp>
#include <future>

#include "io/strand.h"

namespace test_support {

// Runs work on strand and waits for what it returns, or rethrows what it threw: a test drives a layer, and reads
// what the layer keeps, the way the layer's own handlers do, since its state is the strand's alone. Called on the
// strand already (a check inside work a test runs there), it runs at once: a post would wait for itself.
template <typename Work>
auto run_on(const io::strand_ptr& strand, Work&& work) -> decltype(work()) {
  if (strand->running_in_this_thread()) return work();
  std::packaged_task<decltype(work())()> task([&work] { return work(); });
  auto result = task.get_future();
  boost::asio::post(*strand, [&task] { task(); });
  return result.get();
}

}  // namespace test_support
