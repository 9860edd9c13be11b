#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <vector>

#include "io/request_queue.h"

namespace {

using io::request_queue;

// A body received whole goes on as the very buffer it was received in, and its completion runs once with it.
TEST(request_from_vector, takes_the_buffer_over_without_a_copy) {
  std::vector<char> body(300000, 'x');
  const char* const received_at = body.data();
  int completions = 0;
  {
    const request_queue queue =
        request_queue::from_vector(std::move(body), [&completions](bool sent) { completions += sent ? 10 : 1; });
    EXPECT_TRUE(body.empty());
    ASSERT_NE(nullptr, queue.head());
    EXPECT_EQ(received_at, queue.head()->const_buffer().data());
    EXPECT_EQ(300000u, queue.size());
  }
  EXPECT_EQ(1, completions);
}

}  // namespace
