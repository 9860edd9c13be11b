// A transport without a connection: nothing to write to, nothing to report but the dropped send.

#include "io/transport_layer.h"

#include <gtest/gtest.h>

#include "kern/exception.h"
#include "tests/io/transport_fixture.h"

namespace {

using namespace transport_test;

// No state of its own: a transport is made but never connected.
class transport_unconnected : public transport_fixture {};

TEST_F(transport_unconnected, send_drops_the_queue_unsent_and_quietly_then_says_so) {
  make_transport();
  // The name before any connect, the same one a transport shows after losing its link.
  EXPECT_EQ("<unbounded>", transport->name());
  completions_t completions;
  io::request_queue queue = io::request_queue::from_const_data("a", completions.of(1));
  queue.append(io::request_queue::from_cloned_data("b", completions.of(2)));
  queue.append(io::request_queue::from_const_data("c", completions.of(3)));

  on_strand([&] { transport->send(std::move(queue), completions.done()); });
  EXPECT_TRUE(queue.empty());
  ASSERT_TRUE(completions.wait_done());
  // Without a link every request reports "unsent", in queue order, and done runs once after them.
  EXPECT_EQ((std::vector<std::string>{"1:unsent", "2:unsent", "3:unsent"}), completions.runs());
  EXPECT_EQ(std::vector<std::string>{"dropped after 3"}, completions.done_calls());

  on_strand([&] { transport->disconnect(); });
  // Two disconnects on a transport that never connected: neither calls done again, raises an event
  // or logs a transport line.
  on_strand([&] { transport->disconnect(); });
  settle();
  EXPECT_EQ(std::vector<std::string>{"dropped after 3"}, completions.done_calls());
  EXPECT_EQ(0, events->events());
  for (const std::string& line : log.lines()) EXPECT_EQ(std::string::npos, line.find("[Layer/Transport]")) << line;
}

TEST_F(transport_unconnected, zero_read_buffer_is_refused) {
  io::transport_layer_options options;
  options.read_buffer_size = 0;
  // A read buffer of size 0 is rejected as soon as the layer is created.
  EXPECT_THROW(io::transport_layer::create(pool.io_service(), options), BUG_exception_shell_t);
}

}  // namespace
