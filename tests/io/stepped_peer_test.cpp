// The scripted peer that the link tests drive: a step that runs out of time leaves nothing behind that could
// take the bytes of a later step or write into the finished step's frame.

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

#include "tests/io/transport_fixture.h"

namespace {

using namespace transport_test;

// Nothing is sent during a quiet step, so its end is the time limit.
constexpr std::chrono::milliseconds quiet{200};

TEST(stepped_peer, steps_after_one_that_timed_out_get_their_own_bytes) {
  boost::asio::io_context far_loop;
  scripted_peer_t<boost::asio::ip::tcp> peer(tcp4_kind::listen_at());
  ASSERT_TRUE(peer.listening());
  const auto far = peer.connect_and_hand_over(far_loop);

  EXPECT_EQ("", peer.read(4, quiet));
  EXPECT_FALSE(peer.read_until_closed(quiet));

  boost::asio::write(*far, boost::asio::buffer(std::string("ping")));
  // A read left over from the quiet steps would take "ping" while this step runs the loop.
  ASSERT_TRUE(peer.write("pong"));
  std::string answer(4, '\0');
  boost::asio::read(*far, boost::asio::buffer(&answer[0], answer.size()));
  EXPECT_EQ("pong", answer);
  EXPECT_EQ("ping", peer.read(4));

  far->close();
  EXPECT_TRUE(peer.read_until_closed());
}

}  // namespace
