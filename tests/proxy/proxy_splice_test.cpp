// Raw pairs with no filter relay below the layers, by splice: every byte in order both ways, ends passed on behind
// the bytes, resets and idle timeouts as through the layers, a destination that reads nothing stops its source, and a
// socket that refuses splice leaves the pair on the layers for good.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "io/splice_pump.h"
#include "io/transport_layer.h"
#include "proxy/proxy_connection_test_access.h"
#include "proxy/proxy_fixture.h"
#include "support/byte_streams.h"
#include "support/epoll_registrations.h"
#include "support/eventually.h"
#include "support/run_on.h"

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;
using test_support::noise;
using test_support::same_bytes;
using test_support::write_all;

// What may pass through the layers before a direction is spliced: the read that offered it.
constexpr std::uint64_t first_read = io::transport_layer::max_read_size;

using test_support::peer_end;

peer_end end_of(peer_t& peer, milliseconds wait) {
  return test_support::end_within(peer.socket.native_handle(), wait);
}

class splice_test : public proxy_fixture {
 protected:
  // A pair of the fixture's own whose links both go raw, with no filter: both peers offer encryption.
  std::unique_ptr<pair_t> join_raw(io::splice_call splice = &io::system_splice) {
    start();
    auto pair = join_with(io::proto::text_protocol_layer_options(), std::chrono::seconds(120), splice);
    authorise(*pair, "3 0", "CRYPT");
    return pair;
  }
  std::uint64_t spliced_from(bool agent) {
    const proxy_connection_test_access::spliced_t moved = proxy_connection_test_access::spliced(*own);
    return agent ? moved.from_agent : moved.from_server;
  }
  // up from the agent to the server and down the other way, both at once, each arriving whole and in order.
  static void exchange(pair_t& pair, const std::string& up, const std::string& down) {
    auto agent_writes =
        std::async(std::launch::async, [&] { return write_all(pair.agent.socket.native_handle(), up, patient); });
    auto server_writes =
        std::async(std::launch::async, [&] { return write_all(pair.server.socket.native_handle(), down, patient); });
    auto server_hears = std::async(std::launch::async, [&] { return pair.server.reads(up.size()); });
    EXPECT_TRUE(same_bytes(down, pair.agent.reads(down.size()))) << "from the server";
    EXPECT_TRUE(same_bytes(up, server_hears.get())) << "from the agent";
    EXPECT_TRUE(agent_writes.get());
    EXPECT_TRUE(server_writes.get());
  }
};

TEST_F(splice_test, large_streams_both_ways_pass_byte_for_byte_below_the_layers) {
  const auto pair = join_raw();
  ASSERT_FALSE(HasFatalFailure());
  const std::string up = noise(16u << 20, 1);
  const std::string down = noise(16u << 20, 2);
  exchange(*pair, up, down);
  // Only the read that offered each direction passed through the layers.
  EXPECT_GE(spliced_from(true), up.size() - first_read);
  EXPECT_GE(spliced_from(false), down.size() - first_read);
}

// A bulk transfer leaves its source waking only for large arrivals while the pipe drains; once the source is drained,
// a few bytes behind it still go on at once, both ways.
TEST_F(splice_test, a_few_bytes_behind_a_bulk_transfer_go_on_at_once) {
  const auto pair = join_raw();
  ASSERT_FALSE(HasFatalFailure());
  exchange(*pair, noise(16u << 20, 3), noise(16u << 20, 4));
  for (int round = 0; round < 3; ++round) {
    const std::string up = "up " + std::to_string(round);
    const std::string down = "down " + std::to_string(round);
    ASSERT_TRUE(write_all(pair->agent.socket.native_handle(), up, patient));
    ASSERT_TRUE(write_all(pair->server.socket.native_handle(), down, patient));
    EXPECT_EQ(up, pair->server.reads(up.size())) << "round " << round;
    EXPECT_EQ(down, pair->agent.reads(down.size())) << "round " << round;
  }
}

// A spliced source leaves the loop's reactor, which would wake a thread at each of its arrivals; the server's bytes
// written to that same socket through the layers take it back, and both ways go on in order.
TEST_F(splice_test, a_spliced_source_out_of_the_loop_still_takes_the_other_way_s_bytes) {
  const auto pair = join_raw();
  ASSERT_FALSE(HasFatalFailure());
  const std::string bulk = noise(16u << 20, 5);
  auto agent_writes =
      std::async(std::launch::async, [&] { return write_all(pair->agent.socket.native_handle(), bulk, patient); });
  EXPECT_TRUE(same_bytes(bulk, pair->server.reads(bulk.size())));
  ASSERT_TRUE(agent_writes.get());
  const auto agent_link = proxy_connection_test_access::agent_link(*own);
  const int proxy_side =
      test_support::run_on(agent_link->strand(), [&] { return agent_link->native_connection()->native_handle(); });
  EXPECT_TRUE(test_support::eventually([&] { return !test_support::in_loop_reactor(proxy_side); }));
  for (int round = 0; round < 3; ++round) {
    const std::string down = "down " + std::to_string(round);
    ASSERT_TRUE(write_all(pair->server.socket.native_handle(), down, patient));
    EXPECT_EQ(down, pair->agent.reads(down.size())) << "round " << round;
    exchange(*pair, noise(1u << 20, 6 + round), "");
  }
}

// The server's last framed command, a large one, is still on its way to the agent when the raw bytes behind it
// arrive: the direction is spliced only behind it.
TEST_F(splice_test, a_command_still_queued_for_the_destination_goes_out_before_spliced_bytes) {
  start();
  const auto pair = join_with(io::proto::text_protocol_layer_options());
  const std::string body = noise(24u << 20, 9);
  const std::string raw = noise(4u << 20, 10);
  // A server command before the authorisation switches both links to raw behind it.
  const std::string command = with_body("NOTICE x", body);
  auto server_writes = std::async(std::launch::async, [&] {
    return write_all(pair->server.socket.native_handle(), "0 " + command + raw, patient);
  });
  // The agent starts reading late, while the command still waits for it.
  std::this_thread::sleep_for(quiet);
  const std::string expected = "0 " + command + raw;
  EXPECT_TRUE(same_bytes(expected, pair->agent.reads(expected.size())));
  EXPECT_TRUE(server_writes.get());
  EXPECT_GE(spliced_from(false), raw.size() - first_read);
}

class splice_end_test : public splice_test, public ::testing::WithParamInterface<bool> {};

// The sender ends while most of what it sent still waits on the way to a receiver that starts reading late.
TEST_P(splice_end_test, a_half_close_passes_on_behind_every_spliced_byte_and_the_other_way_stays_open) {
  const bool agent_ends = GetParam();
  const auto pair = join_raw();
  ASSERT_FALSE(HasFatalFailure());
  peer_t& sender = agent_ends ? pair->agent : pair->server;
  peer_t& receiver = agent_ends ? pair->server : pair->agent;
  const std::string bytes = noise(8u << 20, 3);
  auto sent = std::async(std::launch::async, [&] {
    const bool all = write_all(sender.socket.native_handle(), bytes, patient);
    ::shutdown(sender.socket.native_handle(), SHUT_WR);
    return all;
  });
  std::this_thread::sleep_for(quiet);
  EXPECT_TRUE(same_bytes(bytes, receiver.reads(bytes.size())));
  ASSERT_TRUE(sent.get());
  EXPECT_EQ(peer_end::eof, end_of(receiver, patient)) << "the end did not follow the bytes";
  EXPECT_GE(spliced_from(agent_ends), bytes.size() - first_read);

  receiver.writes("back\r\n");
  EXPECT_EQ("back\r\n", sender.reads(6)) << "the half-closed sender no longer hears";
  ::shutdown(receiver.socket.native_handle(), SHUT_WR);
  EXPECT_EQ(peer_end::eof, end_of(sender, patient)) << "the receiver's end was not passed on";
}

// A reset ends the pair at once, while the receiver still has bytes on the way: no linger.
TEST_P(splice_end_test, a_reset_ends_the_pair_at_once) {
  const bool agent_resets = GetParam();
  const auto pair = join_raw();
  ASSERT_FALSE(HasFatalFailure());
  peer_t& sender = agent_resets ? pair->agent : pair->server;
  peer_t& receiver = agent_resets ? pair->server : pair->agent;
  std::size_t written = 0;
  write_all(sender.socket.native_handle(), noise(8u << 20, 4), quiet, &written);
  ASSERT_GT(written, first_read);
  ASSERT_TRUE(test_support::eventually([&] { return spliced_from(agent_resets) > 0; }));
  sender.socket.set_option(boost::asio::socket_base::linger(true, 0));
  sender.socket.close();
  EXPECT_EQ(peer_end::reset, end_of(receiver, 10s)) << "the sender's reset did not reach the receiver as one";
}

// Every byte is through when the sender resets: the receiver still reads a reset, so an aborted transfer never looks
// complete.
TEST_P(splice_end_test, a_reset_after_the_last_spliced_byte_reaches_the_receiver_as_a_reset) {
  const bool agent_resets = GetParam();
  const auto pair = join_raw();
  ASSERT_FALSE(HasFatalFailure());
  peer_t& sender = agent_resets ? pair->agent : pair->server;
  peer_t& receiver = agent_resets ? pair->server : pair->agent;
  const std::string bytes = noise(4u << 20, 5);
  auto sent = std::async(std::launch::async, [&] { return write_all(sender.socket.native_handle(), bytes, patient); });
  EXPECT_TRUE(same_bytes(bytes, receiver.reads(bytes.size())));
  ASSERT_TRUE(sent.get());
  ASSERT_GE(spliced_from(agent_resets), bytes.size() - first_read);
  sender.socket.set_option(boost::asio::socket_base::linger(true, 0));
  sender.socket.close();
  const peer_end end = end_of(receiver, patient);
  EXPECT_EQ(peer_end::reset, end) << test_support::text_of(end) << " instead of the sender's reset";
}

INSTANTIATE_TEST_SUITE_P(ends, splice_end_test, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "agent" : "server");
});

// The server reads nothing: the agent's writes stall once the sockets' buffers and the pipe are full, and the proxy
// holds none of the bytes itself. Once the server reads, every byte arrives in order.
TEST_F(splice_test, a_destination_that_reads_nothing_stops_its_source_being_read) {
  const auto pair = join_raw();
  ASSERT_FALSE(HasFatalFailure());
  const std::string up = noise(64u << 20, 5);
  std::atomic<std::uint64_t> written{0};
  auto agent_writes = std::async(
      std::launch::async, [&] { return write_all(pair->agent.socket.native_handle(), up, 2 * patient, &written); });
  ASSERT_TRUE(test_support::eventually([&] { return spliced_from(true) > 0; }));
  ASSERT_TRUE(test_support::settles(written));
  EXPECT_LT(written.load(), up.size()) << "the agent's writes never stalled";
  const auto server_link = proxy_connection_test_access::server_link(*own);
  EXPECT_EQ(0u, test_support::run_on(server_link->strand(), [&] { return server_link->output_backlog(); }))
      << "bytes queued in the proxy";
  EXPECT_TRUE(same_bytes(up, pair->server.reads(up.size())));
  EXPECT_TRUE(agent_writes.get());
}

// Splices, counting those out of a pipe into a socket that took nothing: its peer reads nothing.
std::atomic<int> full_destination_splices{0};

ssize_t count_full_destinations(int from, int to, std::size_t length, unsigned flags) {
  const ssize_t moved = io::system_splice(from, to, length, flags);
  const int error = errno;
  struct stat status {};
  if (moved < 0 && error == EAGAIN && ::fstat(from, &status) == 0 && S_ISFIFO(status.st_mode))
    ++full_destination_splices;
  errno = error;
  return moved;
}

// A source whose bytes cannot go on, since its destination's peer reads nothing, is not read meanwhile: its reset
// still ends the pair at once, whether its direction is already spliced (the pump waits to write) or is still being
// taken over (the destination's queue waits to drain).
enum class stalled_at { spliced, taking_over };

class splice_stalled_test : public splice_test, public ::testing::WithParamInterface<stalled_at> {
 protected:
  static bool gone(const boost::shared_ptr<io::proto::text_protocol_layer>& link) {
    return test_support::eventually(
        [&] { return test_support::run_on(link->strand(), [&] { return !link->native_connection(); }); });
  }
};

TEST_P(splice_stalled_test, a_reset_of_the_stalled_source_ends_the_pair_at_once) {
  std::unique_ptr<pair_t> pair;
  peer_t* source = nullptr;
  if (GetParam() == stalled_at::spliced) {
    full_destination_splices = 0;
    pair = join_raw(&count_full_destinations);
    ASSERT_FALSE(HasFatalFailure());
    // The agent writes until its socket takes no more while the pump has met the full destination: spliced and
    // stalled, however long the machine takes to get there.
    const std::string block = noise(1 << 16, 11);
    const int agent = pair->agent.socket.native_handle();
    ASSERT_TRUE(test_support::eventually([&] {
      while (::send(agent, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
      }
      return errno == EAGAIN && full_destination_splices > 0;
    })) << "the agent's writes never stalled";
    ASSERT_GT(spliced_from(true), 0u);
    source = &pair->agent;
  } else {
    // No output mark: the server link is read on while the agent's queue grows, so nothing but the splice pauses it.
    start();
    io::proto::text_protocol_layer_options options;
    options.output_high_water_mark = 0;
    // The smallest buffers towards the agent, so that its queue holds the raw bytes that came in one read with the
    // switching command (a body before them would stream, held to what the agent's socket takes).
    pair = join_with(options, std::chrono::seconds(120), &io::system_splice, false, 1);
    const auto server_link = proxy_connection_test_access::server_link(*own);
    const auto agent_link = proxy_connection_test_access::agent_link(*own);
    ASSERT_TRUE(test_support::eventually([&] {
      return test_support::run_on(agent_link->strand(), [&] {
        const auto native = agent_link->native_connection();
        const int size = 1;
        return native && ::setsockopt(native->native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
      });
    }));
    const int server = pair->server.socket.native_handle();
    // The switching command and raw bytes beyond what the agent's socket takes come in one read: the pair's strand
    // is held until they are all in the server link's socket. Read as they dripped in, the first raw bytes could be
    // few enough for the agent's socket to take them all, and the direction would be spliced at once.
    const std::string switching = "0 NOTICE x\r\n" + noise(80 << 10, 12);
    ASSERT_TRUE(test_support::run_on(server_link->strand(), [&] {
      return write_all(server, switching, patient) && test_support::eventually([&] {
               const std::optional<std::uint64_t> unread = server_link->socket_unread();
               return unread && *unread >= switching.size();
             });
    })) << "the switching read never lay whole in the server link's socket";
    const std::string block = noise(1 << 16, 13);
    ASSERT_TRUE(test_support::eventually([&] {
      while (::send(server, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
      }
      return test_support::run_on(server_link->strand(),
                                  [&] { return server_link->plain_raw() && !agent_link->output_idle(); });
    })) << "the server's raw bytes never reached the agent's queue";
    // The raw bytes relayed through the layers offer the direction: from then on it waits for the queue to drain,
    // and a while of silence shows that it is not spliced meanwhile.
    std::this_thread::sleep_for(quiet);
    ASSERT_EQ(0u, spliced_from(false));
    source = &pair->server;
  }
  source->socket.set_option(boost::asio::socket_base::linger(true, 0));
  source->socket.close();
  EXPECT_TRUE(gone(proxy_connection_test_access::agent_link(*own))) << "the agent link outlived the reset";
  EXPECT_TRUE(gone(proxy_connection_test_access::server_link(*own))) << "the server link outlived the reset";
}

INSTANTIATE_TEST_SUITE_P(stalls, splice_stalled_test, ::testing::Values(stalled_at::spliced, stalled_at::taking_over),
                         [](const ::testing::TestParamInfo<stalled_at>& info) {
                           return std::string(info.param == stalled_at::spliced ? "spliced" : "taking_over");
                         });

// Spliced bytes are traffic for the idle timer of the link they come from: the link lives while they flow, and
// the timer still ends it once they stop.
TEST_F(splice_test, spliced_bytes_keep_a_link_with_an_idle_timeout_alive) {
  const auto pair = join_raw();
  ASSERT_FALSE(HasFatalFailure());
  const auto server_link = proxy_connection_test_access::server_link(*own);
  test_support::run_on(server_link->strand(),
                       [&] { server_link->set_idle_timeout(boost::posix_time::milliseconds(1500)); });
  const std::string piece = noise(1024, 6);
  std::string sent;
  auto agent_hears = std::async(std::launch::async, [&] { return pair->agent.reads(300 * piece.size()); });
  for (int i = 0; i < 300; ++i) {
    if (!write_all(pair->server.socket.native_handle(), piece, patient)) break;
    sent += piece;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(same_bytes(sent, agent_hears.get())) << "the link was dropped while bytes flowed";
  EXPECT_GT(spliced_from(false), 0u);
  EXPECT_NE(peer_end::open, end_of(pair->agent, patient)) << "the idle timer never ended the pair";
}

// Calls of the stand-ins below, so that a test can tell the pair stopped trying.
std::atomic<int> refused_calls{0};

ssize_t refuse_every_splice(int, int, std::size_t, unsigned) {
  ++refused_calls;
  errno = EINVAL;
  return -1;
}

// Reads into the pipe go; the write out of it is refused, with the bytes already taken from the source.
ssize_t refuse_writes_to_sockets(int from, int to, std::size_t length, unsigned flags) {
  ++refused_calls;
  struct stat status {};
  if (::fstat(from, &status) == 0 && S_ISFIFO(status.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return io::system_splice(from, to, length, flags);
}

struct refusal_case {
  const char* what;
  io::splice_call splice;
};

void PrintTo(const refusal_case& c, std::ostream* out) {
  *out << c.what;
}

class splice_refusal_test : public splice_test, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(splice_refusal_test, the_pair_relays_through_its_layers_for_good) {
  refused_calls = 0;
  const auto pair = join_raw(GetParam().splice);
  ASSERT_FALSE(HasFatalFailure());
  for (unsigned round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    exchange(*pair, noise(4u << 20, 10 + round), noise(4u << 20, 20 + round));
  }
  EXPECT_EQ(0u, spliced_from(true));
  EXPECT_EQ(0u, spliced_from(false));
  // At most a read and a refused write in each direction: no direction is offered again.
  EXPECT_LE(refused_calls.load(), 4);
}

INSTANTIATE_TEST_SUITE_P(refusals, splice_refusal_test,
                         ::testing::Values(refusal_case{"every_splice", &refuse_every_splice},
                                           refusal_case{"writes_to_sockets", &refuse_writes_to_sockets}),
                         [](const ::testing::TestParamInfo<refusal_case>& info) {
                           return std::string(info.param.what);
                         });

// Writes out of pipes go until this many bytes were spliced; then they are refused, as a socket that stops taking
// splice would.
constexpr std::uint64_t refuse_after = 8u << 20;
std::atomic<std::uint64_t> spliced_out{0};

ssize_t refuse_writes_after_a_bulk_transfer(int from, int to, std::size_t length, unsigned flags) {
  struct stat status {};
  const bool out_of_pipe = ::fstat(from, &status) == 0 && S_ISFIFO(status.st_mode);
  if (out_of_pipe && spliced_out.load() >= refuse_after) {
    errno = EINVAL;
    return -1;
  }
  const ssize_t moved = io::system_splice(from, to, length, flags);
  if (out_of_pipe && moved > 0) spliced_out += static_cast<std::uint64_t>(moved);
  return moved;
}

// A pair refused in the middle of a bulk transfer relays the rest through its layers, whose reads wake at the first
// byte: a few bytes behind go on at once.
TEST_F(splice_test, a_pair_refused_after_a_bulk_transfer_relays_a_few_bytes_at_once) {
  spliced_out = 0;
  const auto pair = join_raw(&refuse_writes_after_a_bulk_transfer);
  ASSERT_FALSE(HasFatalFailure());
  exchange(*pair, noise(16u << 20, 30), noise(16u << 20, 31));
  EXPECT_GE(spliced_out.load(), refuse_after);
  exchange(*pair, "a few bytes up", "a few bytes down");
}

// An agent's installation on compressed links turns them raw with their filters: the bytes must go through the
// filters, never below them.
TEST_F(splice_test, raw_links_with_filters_stay_on_their_layers) {
  start();
  const auto pair = join_with(io::proto::text_protocol_layer_options());
  ASSERT_NO_FATAL_FAILURE(authorise(*pair, "3 0", "COMP"));
  stack_test::zlib_peer_codec_t agent_codec;
  stack_test::zlib_peer_codec_t server_codec;
  pair->agent.writes(agent_codec.deflate_sync("1 INSTALL\r\n"));
  EXPECT_EQ("1 INSTALL\r\n", inflated(pair->server, server_codec, 11));
  const std::string up = noise(2u << 20, 7);
  const std::string down = noise(2u << 20, 8);
  for (int round = 0; round < 2; ++round) {
    const std::string up_wire = agent_codec.deflate_sync(up);
    const std::string down_wire = server_codec.deflate_sync(down);
    auto agent_writes =
        std::async(std::launch::async, [&] { return write_all(pair->agent.socket.native_handle(), up_wire, patient); });
    auto server_writes = std::async(std::launch::async,
                                    [&] { return write_all(pair->server.socket.native_handle(), down_wire, patient); });
    auto server_hears = std::async(std::launch::async, [&] { return inflated(pair->server, server_codec, up.size()); });
    EXPECT_TRUE(same_bytes(down, inflated(pair->agent, agent_codec, down.size())));
    EXPECT_TRUE(same_bytes(up, server_hears.get()));
    EXPECT_TRUE(agent_writes.get());
    EXPECT_TRUE(server_writes.get());
  }
  EXPECT_EQ(0u, spliced_from(true));
  EXPECT_EQ(0u, spliced_from(false));
}

}  // namespace
