// Several MiB in each direction arrive whole and in order; received chunks stay within the largest read.

#include <memory>

#include "tests/io/transport_fixture.h"

namespace {

using namespace transport_test;

class transport_bulk : public transport_fixture {};

TEST_F(transport_bulk, large_transfers_arrive_whole_and_in_order_both_ways) {
  io::transport_layer_options options;
  // A small read buffer, yet every received chunk is checked only against max_read_size.
  options.read_buffer_size = 4096;
  make_transport(options);
  scripted_peer_t<boost::asio::ip::tcp> peer(tcp4_kind::listen_at());
  transport->connect(io::stream_endpoint_variant(peer.listening_at()));
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(events->wait_connected());

  // Many requests of every kind of size, far more than one gather write takes or the socket buffers hold.
  completions_t completions;
  io::request_queue queue;
  std::string expected;
  std::vector<std::string> constant_pieces;
  // The constant pieces live in a vector that outlives the send. Each chunk string, in contrast,
  // ends with its iteration after being passed to from_cloned_data.
  for (int i = 0; i < 300; ++i) constant_pieces.push_back("piece " + std::to_string(i) + "\n");
  for (int i = 0; i < 300; ++i) {
    // Even ids are constant pieces and odd ids are chunks, so completions must run in order 0
    // through 599.
    queue.append(io::request_queue::from_const_data(constant_pieces[i].c_str(), completions.of(2 * i)));
    expected += constant_pieces[i];
    // Every fifth chunk is empty; the others are 20000 + 37 * i bytes, e.g. i = 1 gives 20037.
    const std::string chunk = pattern(i % 5 == 0 ? 0 : 20000 + 37 * i, i);
    queue.append(io::request_queue::from_cloned_data(chunk.data(), chunk.size(), completions.of(2 * i + 1)));
    expected += chunk;
  }
  ASSERT_GT(expected.size(), 5u << 20);
  // send is called on the transport's strand.
  on_strand([&] { transport->send(std::move(queue), completions.done()); });
  EXPECT_TRUE(peer.read(expected.size()) == expected);
  ASSERT_TRUE(completions.wait_done());
  // done runs once, after all 600 request completions have run.
  EXPECT_EQ(std::vector<std::string>{"written after 600"}, completions.done_calls());
  const std::vector<std::string> runs = completions.runs();
  ASSERT_EQ(600u, runs.size());
  for (int i = 0; i < 600; ++i) EXPECT_EQ(std::to_string(i) + ":sent", runs[i]);

  // 6 MiB from the peer, so that reads have to be split into many chunks.
  const std::string upward = pattern(6 << 20, 9);
  ASSERT_TRUE(peer.write(upward));
  ASSERT_TRUE(events->wait_received(upward.size()));
  EXPECT_TRUE(events->received() == upward);
  EXPECT_TRUE(events->chunks_well_formed());
  for (std::size_t size : events->chunk_sizes()) {
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, io::transport_layer::max_read_size);
  }
  EXPECT_TRUE(events->all_on_strand());
}

}  // namespace
