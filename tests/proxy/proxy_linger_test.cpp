// The linger behind a peer's end: a direction whose end has drained may run on for as long as its peers like; output
// behind an end drains for as long as its reader keeps reading, however slowly, and ends the pair only once the
// reader took nothing for the linger time, also when the link that ended was held back (flow control, a spliced
// source in front of a full pipe) and its end was seen, not read. The reader whose bytes are given up then, or by a
// stop, reads a reset, never an end. Urgent bytes pass in line on every path, and never hide a held-back link's reset.
// A spliced direction whose destination reads nothing ends the pair after the output stall time, as a layered one
// does; a destination that reads, however slowly, is never cut.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "io/splice_pump.h"
#include "io_proto/text_protocol_layer_test_access.h"
#include "proxy/proxy_connection_test_access.h"
#include "proxy/proxy_fixture.h"
#include "support/byte_streams.h"
#include "support/eventually.h"
#include "support/run_on.h"
#include "support/socket_limits.h"

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;
using test_support::noise;
using test_support::same_bytes;
using test_support::write_all;
typedef std::chrono::steady_clock clock_type;

constexpr milliseconds linger{300};

// How the pair relays: framed commands, raw bytes by splice, raw bytes through the layers.
enum class relay { framed, spliced, layered };

const char* text_of(relay mode) {
  return mode == relay::framed ? "framed" : mode == relay::spliced ? "spliced" : "layered";
}

// How a link ended as its peer read it.
enum class ending { end, reset, failed, open };

const char* text_of(ending how) {
  const char* const texts[] = {"an end", "a reset", "another failure", "nothing"};
  return texts[static_cast<int>(how)];
}

void PrintTo(ending how, std::ostream* out) {
  *out << text_of(how);
}

// What a reader got, and how the link ended behind it.
struct read_out {
  std::string bytes;
  ending how = ending::open;
};

// Reads at most piece bytes per gap, keeping what comes, until the link ends or the whole read outlives wait.
read_out read_steadily(int fd, std::size_t piece, milliseconds gap, milliseconds wait) {
  const auto until = clock_type::now() + wait;
  read_out out;
  std::string area(piece, '\0');
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(test_support::left_until(until).count())) <= 0) return out;
    const ssize_t n = ::recv(fd, &area[0], area.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.how = errno == ECONNRESET ? ending::reset : ending::failed;
      return out;
    }
    if (n == 0) {
      out.how = ending::end;
      return out;
    }
    out.bytes.append(area, 0, static_cast<std::size_t>(n));
    if (gap > milliseconds::zero()) std::this_thread::sleep_for(gap);
  }
}

// Reads away whatever comes: how the link ended, or open when it outlives wait.
ending ends_as(peer_t& peer, milliseconds wait) {
  return read_steadily(peer.socket.native_handle(), 1 << 16, milliseconds::zero(), wait).how;
}

bool ends_within(peer_t& peer, milliseconds wait) {
  return ends_as(peer, wait) != ending::open;
}

// Writes one byte to a peer gone quiet: a reset the socket holds already shows at once; else the byte goes (open).
ending prod(int fd) {
  const char byte = '!';
  if (::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return ending::open;
  if (errno == ECONNRESET) return ending::reset;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ending::open : ending::failed;
}

// One end of a loopback link as the kernel lists it in /proc/net/tcp: addresses as it prints them (in network order,
// read as a number), ports in host order.
struct tcp_end {
  std::uint32_t local_address = 0;
  unsigned local_port = 0;
  std::uint32_t remote_address = 0;
  unsigned remote_port = 0;
};

// The end across the link from a connected IPv4 socket.
tcp_end far_end_of(int fd) {
  sockaddr_in near{}, far{};
  socklen_t size = sizeof near;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &size);
  size = sizeof far;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &size);
  return {far.sin_addr.s_addr, ntohs(far.sin_port), near.sin_addr.s_addr, ntohs(near.sin_port)};
}

// The kernel keeps a socket for the end: one a descriptor holds, or the closing end an orderly close leaves behind
// until its bytes and its end are through. A close that resets leaves none.
bool kept(const tcp_end& end) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned local_address = 0, local_port = 0, remote_address = 0, remote_port = 0;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X", &local_address, &local_port, &remote_address,
                    &remote_port) == 4 &&
        local_address == end.local_address && local_port == end.local_port && remote_address == end.remote_address &&
        remote_port == end.remote_port)
      return true;
  }
  return false;
}

// Reads away whatever comes, as ends_as, keeping it. A pressed receiver may drop a lone reset: after each quiet
// spell in which nothing came, the reader writes a byte, which the kernel answers with another reset once it keeps
// no socket for the far end. Never before: a byte turns an orderly close into a reset, as unread input of a socket
// still open, and as data reaching the closing end that the close left.
read_out read_to_the_end_prodding(peer_t& peer, const tcp_end& far_end, milliseconds wait) {
  const int fd = peer.socket.native_handle();
  const auto until = clock_type::now() + wait;
  read_out out;
  while (out.how == ending::open && clock_type::now() < until) {
    const read_out spell =
        read_steadily(fd, 1 << 16, milliseconds::zero(), std::min(quiet, test_support::left_until(until)));
    out.bytes += spell.bytes;
    out.how = spell.how;
    if (out.how == ending::open && spell.bytes.empty() && !kept(far_end)) out.how = prod(fd);
  }
  return out;
}

int ioctl_count(int fd, unsigned long request) {
  int count = 0;
  return ::ioctl(fd, request, &count) == 0 ? count : -1;
}

std::size_t at_least_0(long count) {
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

long buffer_size(int fd, int option) {
  int size = 0;
  socklen_t length = sizeof size;
  return ::getsockopt(fd, SOL_SOCKET, option, &size, &length) == 0 ? size : 0;
}

// The payload a socket's receive buffer is sure to take yet: the kernel counts its own overhead against SO_RCVBUF,
// and half of it always holds payload.
std::size_t receive_room(int fd) {
  return at_least_0(buffer_size(fd, SO_RCVBUF) / 2 - ioctl_count(fd, FIONREAD));
}

// The most a socket's receive buffer may take yet, unread: payload never outweighs what the kernel counts for it.
std::size_t receive_limit(int fd) {
  return at_least_0(buffer_size(fd, SO_RCVBUF) - ioctl_count(fd, FIONREAD));
}

class linger_test : public proxy_fixture {
 protected:
  // A pair of the fixture's own with a short linger; raw links are both peers offering encryption. A spliced pair
  // takes its pipes from the listener's pool, so that a transfer grows them as in the program.
  std::unique_ptr<pair_t> join_as(
      relay mode, io::proto::text_protocol_layer_options options = io::proto::text_protocol_layer_options()) {
    start();
    const bool spliced = mode == relay::spliced;
    auto pair =
        join_with(options, std::chrono::seconds(120), spliced ? &io::system_splice : io::splice_call(), spliced);
    own->set_linger_time(linger);
    authorise(*pair, "3 0", mode == relay::framed ? "NONE" : "CRYPT");
    proxy_server_end = far_end_of(pair->server.socket.native_handle());
    EXPECT_TRUE(kept(proxy_server_end)) << "the kernel's table does not list the proxy's end of the server's link";
    return pair;
  }

  // The server's link was given up: it reads what reached it, then a reset.
  ::testing::AssertionResult server_reads_a_reset(peer_t& server) {
    const read_out got = read_to_the_end_prodding(server, proxy_server_end, patient);
    if (got.how == ending::reset) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "the server read " << got.bytes.size() << " bytes, then " << text_of(got.how);
    if (got.how == ending::open && kept(proxy_server_end)) failure << ", the proxy's end still open or closing";
    return failure;
  }

  // The proxy's end of the server's link, as the kernel lists it.
  tcp_end proxy_server_end;

  bool link_gone(const boost::shared_ptr<io::proto::text_protocol_layer>& link) {
    return test_support::eventually(
        [&] { return test_support::run_on(link->strand(), [&] { return !link->native_connection(); }); });
  }
  bool pair_gone() {
    return link_gone(proxy_connection_test_access::agent_link(*own)) &&
           link_gone(proxy_connection_test_access::server_link(*own));
  }
  bool warned() const { return log.find_ending(" s, connection dropped") != -1; }

  // What the agent sends next: a command with a body on a framed link, plain bytes on a raw one.
  static std::string piece(relay mode, pair_t& pair, std::size_t size, unsigned seed) {
    if (mode != relay::framed) return noise(size, seed);
    return std::to_string(pair.agent.seq++) + " " + with_body("DATA " + std::to_string(seed), noise(size, seed));
  }

  // Sets a buffer of the proxy's socket on a link; the kernel keeps it so from then on. False once the link is gone.
  static bool set_buffer(const boost::shared_ptr<io::proto::text_protocol_layer>& link, int option, int size) {
    return test_support::run_on(link->strand(), [&] {
      const auto native = link->native_connection();
      return native && ::setsockopt(native->native_handle(), SOL_SOCKET, option, &size, sizeof size) == 0;
    });
  }
  bool set_server_send_buffer(int size) {
    return set_buffer(proxy_connection_test_access::server_link(*own), SO_SNDBUF, size);
  }

  // The proxy's sockets towards the agent and towards the server.
  struct proxy_ends {
    int agent_side;
    int server_side;
  };
  proxy_ends ends() {
    const auto socket_of = [](const boost::shared_ptr<io::proto::text_protocol_layer>& link) {
      return test_support::run_on(link->strand(), [&] { return link->native_connection()->native_handle(); });
    };
    return {socket_of(proxy_connection_test_access::agent_link(*own)),
            socket_of(proxy_connection_test_access::server_link(*own))};
  }

  bool agent_reading_paused() {
    const auto link = proxy_connection_test_access::agent_link(*own);
    return test_support::run_on(link->strand(),
                                [&] { return io::proto::text_protocol_layer_test_access::reading_paused(*link); });
  }
  std::uint64_t server_backlog() {
    const auto link = proxy_connection_test_access::server_link(*own);
    return test_support::run_on(link->strand(), [&] { return link->output_backlog(); });
  }

  // Kept free in the proxy's socket towards the agent: a piece's command header, and room in the window for the end
  // the agent sends behind the last one.
  static constexpr std::size_t spare = 4u << 10;
  static constexpr std::size_t smallest_piece = 1u << 10;
  // The proxy's buffers while the agent sends until held back, fixed since they bound what may yet leave the proxy: a
  // send buffer the kernel grew later, as the server answers a zero-window probe, would take what waits and drain it.
  // The receive buffer, where the agent's bytes wait unread, is the larger, however the system caps it
  // (net.core.rmem_max).
  static constexpr int held_back_receive_buffer = 1 << 20;
  static constexpr int held_back_send_buffer = 16 << 10;
  // A write may still fill the segment its socket is building, past the send buffer.
  static constexpr std::size_t segment_fill = 64u << 10;

  // What the agent's next piece may hold to fit the proxy's socket whole; 0 once that is full.
  static std::size_t window(const proxy_ends& proxy) {
    const std::size_t room = receive_room(proxy.agent_side);
    return room >= spare + smallest_piece ? room - spare : 0;
  }

  // The output towards the server can never drain: more of the agent's bytes wait short of the server (unsent in the
  // proxy's socket, in the proxy, unread in front of it) than that socket may ever hold and the server, which reads
  // nothing, may yet take.
  bool server_side_stuck(const proxy_ends& proxy, pair_t& pair) {
    const std::uint64_t waiting = at_least_0(ioctl_count(proxy.server_side, SIOCOUTQNSD)) + server_backlog() +
                                  at_least_0(ioctl_count(proxy.agent_side, FIONREAD));
    const std::uint64_t may_leave = at_least_0(buffer_size(proxy.server_side, SO_SNDBUF)) + segment_fill +
                                    receive_limit(pair.server.socket.native_handle());
    return waiting > may_leave;
  }

  // The agent's bytes fill the proxy's socket unread, and stay so: the output they go to never drains, and a link read
  // through the layers pauses its reading, a spliced link's pump stops in front of a pipe that holds its bytes.
  bool held_back(relay mode, const proxy_ends& proxy, pair_t& pair) {
    return window(proxy) == 0 && ioctl_count(proxy.agent_side, FIONREAD) > 0 && server_side_stuck(proxy, pair) &&
           (mode == relay::spliced ? proxy_connection_test_access::spliced(*own).held_from_agent
                                   : agent_reading_paused());
  }

  // What the relay moves from the agent by splice, the server reading, before a spliced agent link is held back:
  // hundreds of KiB, so that the direction clearly went by splice, never by a stray piece or by the layers alone.
  static constexpr std::uint64_t clearly_spliced = 512u << 10;

  // The server reads each piece whole before the agent sends the next, so the layers' output drains and the relay
  // takes the agent's direction over; the agent goes on until the relay has clearly spliced its bytes.
  void splice_from_agent(pair_t& pair) {
    const auto until = clock_type::now() + patient;
    for (unsigned seed = 100; proxy_connection_test_access::spliced(*own).from_agent < clearly_spliced; ++seed) {
      ASSERT_LT(clock_type::now(), until) << "the agent's direction was never spliced";
      const std::string bytes = noise(64u << 10, seed);
      ASSERT_TRUE(write_all(pair.agent.socket.native_handle(), bytes, patient));
      ASSERT_TRUE(same_bytes(bytes, pair.server.reads(bytes.size())));
    }
  }

  // The server reads nothing, so the proxy stops reading the agent link sooner or later. The agent sends until then,
  // each piece the window the proxy's socket offers and taken in whole, so that an end it sends next reaches the
  // proxy at once. A spliced link is first spliced clearly, with the server reading.
  void send_until_held_back(relay mode, pair_t& pair) {
    ASSERT_TRUE(set_buffer(proxy_connection_test_access::agent_link(*own), SO_RCVBUF, held_back_receive_buffer));
    ASSERT_TRUE(set_server_send_buffer(held_back_send_buffer));
    if (mode == relay::spliced) {
      ASSERT_NO_FATAL_FAILURE(splice_from_agent(pair));
    }
    const proxy_ends proxy = ends();
    const int agent = pair.agent.socket.native_handle();
    // Far more than the proxy, its sockets and the server's hold.
    const std::uint64_t most = 4 * test_support::loopback_link_capacity();
    unsigned seed = 0;
    for (std::uint64_t offered = 0; offered < most;) {
      std::size_t next = 0;
      bool held = false;
      ASSERT_TRUE(test_support::eventually(
          [&] {
            held = held_back(mode, proxy, pair);
            next = window(proxy);
            return held || next > 0;
          },
          patient))
          << "the proxy's socket stayed full, yet the agent link was never held back";
      if (held) {
        if (mode == relay::spliced) {
          ASSERT_GE(proxy_connection_test_access::spliced(*own).from_agent, clearly_spliced)
              << "the agent link was held back, yet its direction was not clearly spliced";
        }
        return;
      }
      const std::string bytes = piece(mode, pair, next, seed++);
      ASSERT_TRUE(write_all(agent, bytes, patient));
      offered += bytes.size();
      ASSERT_TRUE(test_support::eventually([&] { return ioctl_count(agent, SIOCOUTQ) == 0; }, patient))
          << "the proxy's socket stopped taking the agent's bytes";
    }
    FAIL() << "the agent link was never held back";
  }
};

// The agent's end has drained into the server long before: only the server's direction is open, and it streams as
// long as it likes.
TEST_F(linger_test, a_drained_half_close_leaves_the_other_direction_open_past_the_linger_time) {
  const auto pair = join_as(relay::framed);
  ::shutdown(pair->agent.socket.native_handle(), SHUT_WR);
  ASSERT_TRUE(ends_within(pair->server, patient)) << "the agent's end was not passed on";
  const auto until = clock_type::now() + 3 * linger;
  int relayed = 2;
  while (clock_type::now() < until) {
    pair->server.sends("NOTICE x\r\n");
    const std::string expected = std::to_string(relayed++) + " NOTICE x\r\n";
    ASSERT_EQ(expected, pair->agent.reads(expected.size())) << "the pair ended while the server's direction streamed";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(warned());
  ::shutdown(pair->server.socket.native_handle(), SHUT_WR);
  EXPECT_TRUE(ends_within(pair->agent, patient)) << "the server's end was not passed on";
  EXPECT_TRUE(pair_gone());
}

struct leave_case {
  relay mode;
  // The agent link is held back when the agent leaves, so its end is seen before it is read; else the proxy has
  // read everything and its end, and only the output to the server waits.
  bool held_back;
};

void PrintTo(const leave_case& c, std::ostream* out) {
  *out << text_of(c.mode) << (c.held_back ? ", held back" : ", read to its end");
}

class leave_test : public linger_test, public ::testing::WithParamInterface<leave_case> {};

// The agent sends a lot and leaves in order; the server reads nothing, so what the agent sent never drains. The
// server then reads a reset behind what reached it, never an end.
TEST_P(leave_test, output_that_never_drains_behind_the_end_ends_the_pair_after_the_linger_time) {
  const leave_case& c = GetParam();
  io::proto::text_protocol_layer_options options;
  // Not held back: the proxy takes all the agent sends.
  if (!c.held_back) options.output_high_water_mark = 64u << 20;
  const auto pair = join_as(c.mode, options);
  if (c.held_back) {
    ASSERT_NO_FATAL_FAILURE(send_until_held_back(c.mode, *pair));
  } else {
    ASSERT_TRUE(write_all(pair->agent.socket.native_handle(), piece(c.mode, *pair, 24u << 20, 1), patient));
  }
  const auto left = clock_type::now();
  ::shutdown(pair->agent.socket.native_handle(), SHUT_WR);
  ASSERT_TRUE(
      test_support::eventually([&] { return ioctl_count(pair->agent.socket.native_handle(), SIOCOUTQ) == 0; }, patient))
      << "the agent's end never reached the proxy";
  EXPECT_TRUE(pair_gone()) << "the pair outlived the linger";
  EXPECT_GE(clock_type::now() - left, linger) << "the pair ended before the linger time";
  EXPECT_TRUE(warned()) << "no warning that the output did not drain";
  EXPECT_TRUE(server_reads_a_reset(pair->server));
  EXPECT_TRUE(ends_within(pair->agent, patient)) << "the agent link stayed open";
}

INSTANTIATE_TEST_SUITE_P(leaves, leave_test,
                         ::testing::Values(leave_case{relay::framed, true}, leave_case{relay::spliced, true},
                                           leave_case{relay::layered, false}),
                         [](const ::testing::TestParamInfo<leave_case>& info) {
                           return std::string(text_of(info.param.mode)) +
                                  (info.param.held_back ? "_held_back" : "_read_to_its_end");
                         });

struct slow_case {
  const char* label;
  relay mode;
  bool from_agent;
  // The agent's small commands back up behind the slow server until its link is held back; then "INSTALL" turns both
  // links raw and raw bytes follow it.
  bool kept_commands = false;
};

void PrintTo(const slow_case& c, std::ostream* out) {
  *out << c.label;
}

class slow_reader_test : public linger_test, public ::testing::WithParamInterface<slow_case> {
 protected:
  // Longer than the other cases': a sanitizer build on a loaded machine may leave the proxy, or the reader, seconds
  // behind, and a reader that keeps reading is never cut. The reader's pace keeps the drain well past it.
  static constexpr milliseconds slow_linger{2000};
  // About 1 MB/s: the drain behind the end takes three seconds and more.
  static constexpr std::size_t piece = 16u << 10;
  static constexpr milliseconds gap{15};
  // Sockets this small leave the bytes with the proxy, where the drain behind the end waits on the reader.
  static constexpr int small_buffer = 64 << 10;

  // What the sender sends before its end, as the reader gets it.
  std::string stream(const slow_case& c, pair_t& pair) {
    if (c.kept_commands) {
      std::string commands;
      while (commands.size() < (3u << 20)) commands += std::to_string(pair.agent.seq++) + " NOTE waiting\r\n";
      return commands + std::to_string(pair.agent.seq++) + " INSTALL\r\n" + noise(2u << 20, 7);
    }
    if (c.mode != relay::framed) return noise(4u << 20, 5);
    int& seq = c.from_agent ? pair.agent.seq : pair.server.seq;
    return std::to_string(seq++) + " " + with_body("DATA big", noise(4u << 20, 6));
  }

  void shrink_buffers(bool from_agent, pair_t& pair) {
    peer_t& reader = from_agent ? pair.server : pair.agent;
    reader.socket.set_option(boost::asio::socket_base::receive_buffer_size(small_buffer));
    const auto link =
        from_agent ? proxy_connection_test_access::server_link(*own) : proxy_connection_test_access::agent_link(*own);
    ASSERT_TRUE(test_support::run_on(link->strand(), [&] {
      const auto native = link->native_connection();
      return native &&
             ::setsockopt(native->native_handle(), SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer) == 0;
    }));
  }
};

// The sender writes everything and ends its side at once, while the reader takes a small piece at a steady pace
// from the start, slower than the linger time in all: the output behind the end drains for as long as the reader
// takes it, so every byte arrives, then the end.
TEST_P(slow_reader_test, a_steady_reader_gets_every_byte_then_the_end) {
  const slow_case& c = GetParam();
  io::proto::text_protocol_layer_options options;
  // The proxy reads the sender to its end long before the reader is done; with commands kept, the agent link is
  // held back behind them instead.
  options.output_high_water_mark = c.kept_commands ? 1u << 20 : 64u << 20;
  const auto pair = join_as(c.mode, options);
  own->set_linger_time(slow_linger);
  ASSERT_NO_FATAL_FAILURE(shrink_buffers(c.from_agent, *pair));
  const std::string bytes = stream(c, *pair);
  peer_t& sender = c.from_agent ? pair->agent : pair->server;
  peer_t& reader = c.from_agent ? pair->server : pair->agent;
  const int out = sender.socket.native_handle();
  auto sent = std::async(std::launch::async, [out, &bytes] {
    const bool all = write_all(out, bytes, patient);
    ::shutdown(out, SHUT_WR);
    return all;
  });
  const read_out got = read_steadily(reader.socket.native_handle(), piece, gap, patient);
  EXPECT_TRUE(sent.get()) << "the sender could not write everything";
  EXPECT_TRUE(same_bytes(bytes, got.bytes));
  EXPECT_EQ(ending::end, got.how);
  EXPECT_FALSE(warned());
  if (c.mode == relay::spliced) {
    const auto moved = proxy_connection_test_access::spliced(*own);
    EXPECT_GT(c.from_agent ? moved.from_agent : moved.from_server, 0u) << "the direction was never spliced";
  }
}

INSTANTIATE_TEST_SUITE_P(paces, slow_reader_test,
                         ::testing::Values(slow_case{"layered_from_agent", relay::layered, true},
                                           slow_case{"layered_from_server", relay::layered, false},
                                           slow_case{"spliced_from_agent", relay::spliced, true},
                                           slow_case{"spliced_from_server", relay::spliced, false},
                                           slow_case{"framed_from_agent", relay::framed, true},
                                           slow_case{"framed_from_server", relay::framed, false},
                                           slow_case{"kept_commands_then_install", relay::framed, true, true}),
                         [](const ::testing::TestParamInfo<slow_case>& info) { return std::string(info.param.label); });

class stop_test : public linger_test, public ::testing::WithParamInterface<bool> {};

// The pair is stopped, as the listener stops its pairs, while bytes for the server wait in the proxy (the server
// reads nothing), or with nothing waiting: given up, they leave the server a reset; else it reads an end.
TEST_P(stop_test, a_stop_resets_only_a_link_whose_bytes_it_gives_up) {
  const bool pending = GetParam();
  io::proto::text_protocol_layer_options options;
  options.output_high_water_mark = 64u << 20;
  const auto pair = join_as(relay::layered, options);
  const int agent = pair->agent.socket.native_handle();
  if (pending) {
    ASSERT_TRUE(write_all(agent, noise(16u << 20, 9), patient));
    ASSERT_TRUE(test_support::eventually([&] { return ioctl_count(agent, SIOCOUTQ) == 0; }))
        << "the proxy never took the agent's bytes";
  } else {
    pair->agent.writes("hello");
    ASSERT_EQ("hello", pair->server.reads(5));
    // The server may read the bytes before the proxy's write completion has run: only then is nothing pending.
    const auto server_link = proxy_connection_test_access::server_link(*own);
    ASSERT_TRUE(test_support::eventually(
        [&] { return test_support::run_on(server_link->strand(), [&] { return server_link->output_idle(); }); }));
  }
  EXPECT_TRUE(proxy_connection_test_access::stop(own));
  if (pending) {
    EXPECT_TRUE(server_reads_a_reset(pair->server));
  } else {
    EXPECT_EQ(ending::end, ends_as(pair->server, patient));
  }
}

INSTANTIATE_TEST_SUITE_P(stops, stop_test, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "with_output_pending" : "with_nothing_pending");
});

void send_urgent(peer_t& peer, const std::string& before, char urgent, const std::string& after) {
  const int fd = peer.socket.native_handle();
  ASSERT_EQ(static_cast<ssize_t>(before.size()), ::send(fd, before.data(), before.size(), 0));
  ASSERT_EQ(1, ::send(fd, &urgent, 1, MSG_OOB));
  ASSERT_EQ(static_cast<ssize_t>(after.size()), ::send(fd, after.data(), after.size(), 0));
}

class urgent_test : public linger_test, public ::testing::WithParamInterface<relay> {};

// The server's direction is spliced, or kept on the layers, before the server sends an urgent byte: the agent gets
// it where it stood, and the bytes behind it.
TEST_P(urgent_test, an_urgent_byte_passes_in_line_and_the_direction_goes_on) {
  const relay mode = GetParam();
  const auto pair = join_as(mode);
  if (mode == relay::spliced) {
    // Each piece is read whole before the next goes: the direction is taken over once the first is written.
    ASSERT_TRUE(test_support::eventually([&] {
      pair->server.writes("warm\r\n");
      EXPECT_EQ("warm\r\n", pair->agent.reads(6));
      return proxy_connection_test_access::spliced(*own).from_server > 0;
    })) << "the server's direction was never spliced";
  }
  if (mode == relay::framed) {
    ASSERT_NO_FATAL_FAILURE(send_urgent(pair->server, std::to_string(pair->server.seq++) + " NOTICE ", '!', "x\r\n"));
    EXPECT_EQ("2 NOTICE !x\r\n", pair->agent.command());
    pair->server.sends("NOTICE y\r\n");
    EXPECT_EQ("3 NOTICE y\r\n", pair->agent.command());
    return;
  }
  ASSERT_NO_FATAL_FAILURE(send_urgent(pair->server, "before ", '!', "after\r\n"));
  EXPECT_EQ("before !after\r\n", pair->agent.reads(15));
  pair->server.writes("next\r\n");
  EXPECT_EQ("next\r\n", pair->agent.reads(6));
}

INSTANTIATE_TEST_SUITE_P(paths, urgent_test, ::testing::Values(relay::framed, relay::spliced, relay::layered),
                         [](const ::testing::TestParamInfo<relay>& info) { return std::string(text_of(info.param)); });

class held_back_reset_test : public linger_test, public ::testing::WithParamInterface<relay> {};

// A link held back is watched for its peer's end only: an urgent byte does not wake the watch, so the reset behind
// it still ends the pair at once, long before any linger.
TEST_P(held_back_reset_test, a_reset_behind_an_urgent_byte_ends_the_pair_at_once) {
  const relay mode = GetParam();
  const auto pair = join_as(mode);
  own->set_linger_time(std::chrono::seconds(60));
  ASSERT_NO_FATAL_FAILURE(send_until_held_back(mode, *pair));
  ASSERT_NO_FATAL_FAILURE(send_urgent(pair->agent, "", '!', ""));
  // A while, in which a watch woken by the urgent byte would read on.
  std::this_thread::sleep_for(quiet);
  pair->agent.socket.set_option(boost::asio::socket_base::linger(true, 0));
  pair->agent.socket.close();
  EXPECT_TRUE(pair_gone()) << "the reset went unseen";
  EXPECT_TRUE(ends_within(pair->server, patient)) << "the server link stayed open";
}

INSTANTIATE_TEST_SUITE_P(held_back, held_back_reset_test, ::testing::Values(relay::framed, relay::spliced),
                         [](const ::testing::TestParamInfo<relay>& info) { return std::string(text_of(info.param)); });

class spliced_stall_test : public linger_test {
 protected:
  static constexpr milliseconds stall{1000};

  // The agent's direction spliced, with a short output stall time, while the agent streams bytes in the background.
  // send_buffer: what the proxy's socket towards the server is set to hold first; zero: the kernel's own.
  std::unique_ptr<pair_t> join_streaming(const std::string& bytes, std::atomic<std::uint64_t>& written,
                                         int send_buffer = 0, milliseconds stall_time = stall) {
    io::proto::text_protocol_layer_options options;
    options.output_stall_time = boost::posix_time::milliseconds(stall_time.count());
    auto pair = join_as(relay::spliced, options);
    if (send_buffer > 0) {
      EXPECT_TRUE(set_server_send_buffer(send_buffer));
    }
    const int agent = pair->agent.socket.native_handle();
    agent_writes = std::async(std::launch::async,
                              [agent, &bytes, &written] { return write_all(agent, bytes, patient, &written); });
    return pair;
  }
  bool spliced_from_agent() {
    return test_support::eventually([&] { return proxy_connection_test_access::spliced(*own).from_agent > 0; });
  }

  std::future<bool> agent_writes;
};

// The server reads nothing: once its socket is full the pipe stays full, and the pair ends after the stall time
// with one warning naming the server link; the agent sees a reset, the server gets what reached it, then a reset.
TEST_F(spliced_stall_test, a_destination_that_reads_nothing_ends_the_pair_after_the_output_stall_time) {
  const std::string bytes = noise(64u << 20, 21);
  std::atomic<std::uint64_t> written{0};
  const auto began = clock_type::now();
  const auto pair = join_streaming(bytes, written);
  const auto server_link = proxy_connection_test_access::server_link(*own);
  const std::string server_name = test_support::run_on(server_link->strand(), [&] { return server_link->name(); });
  ASSERT_TRUE(spliced_from_agent()) << "the agent's direction was never spliced";
  EXPECT_TRUE(pair_gone()) << "the pair outlived the output stall time";
  EXPECT_GE(clock_type::now() - began, stall) << "the pair ended before the stall time";
  const int line = log.find_ending(": No output written for 1 s, connection dropped");
  ASSERT_NE(-1, line) << "no warning of the stall";
  const std::string warning = log.lines()[static_cast<std::size_t>(line)];
  EXPECT_NE(std::string::npos, warning.find("[Layer/Transformation] " + server_name + ":"))
      << "the warning does not name the server link: " << warning;
  EXPECT_TRUE(ends_within(pair->agent, patient)) << "the agent link stayed open";
  EXPECT_TRUE(server_reads_a_reset(pair->server));
  EXPECT_FALSE(agent_writes.get()) << "the agent's bytes all went through a server that reads nothing";
  EXPECT_LT(written.load(), bytes.size());
}

// The server reads nothing, while the proxy's socket towards it grows its send buffer now and then, so that the pipe
// writes a few more bytes into it each time: bytes that went into the socket are no progress, and the pair ends
// after the stall time all the same.
TEST_F(spliced_stall_test, a_destination_whose_send_buffer_grows_while_its_peer_reads_nothing_is_still_cut) {
  const std::string bytes = noise(64u << 20, 23);
  std::atomic<std::uint64_t> written{0};
  // Each step well inside the stall time, for four stall times: a watch that any written byte restarts never ends.
  const std::vector<int> buffers = test_support::growing_send_buffers(40 << 10, 8);
  if (buffers.empty()) GTEST_SKIP() << "this system keeps socket buffers too small to grow them here";
  const auto pair = join_streaming(bytes, written, buffers.front());
  ASSERT_TRUE(spliced_from_agent()) << "the agent's direction was never spliced";
  bool cut = false;
  for (std::size_t grown = 1; grown < buffers.size() && !cut; ++grown) {
    std::this_thread::sleep_for(stall / 2);
    cut = !set_server_send_buffer(buffers[grown]);
  }
  EXPECT_TRUE(cut) << "the pair outlived four stall times while its server read nothing";
  EXPECT_TRUE(pair_gone());
  EXPECT_NE(-1, log.find_ending(": No output written for 1 s, connection dropped")) << "no warning of the stall";
  EXPECT_FALSE(agent_writes.get());
}

// The server reads in small pieces, far slower than the agent writes, for a whole stall time: the pipe waits on it
// most of the time, and every byte still arrives.
TEST_F(spliced_stall_test, a_destination_that_reads_slowly_is_never_cut) {
  // More than the server takes at its slow pace within the stall time, however fast the machine.
  const std::string bytes = noise(40u << 20, 22);
  std::atomic<std::uint64_t> written{0};
  // Longer than the other cases: a sanitizer build on a loaded machine may leave the reader, or the pump, seconds
  // behind, and a peer that reads is never cut however late.
  constexpr milliseconds slow_stall{6000};
  const auto pair = join_streaming(bytes, written, 0, slow_stall);
  ASSERT_TRUE(spliced_from_agent()) << "the agent's direction was never spliced";
  std::string got;
  const auto slow_until = clock_type::now() + slow_stall;
  while (clock_type::now() < slow_until) {
    got += pair->server.reads(16u << 10);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_LT(got.size(), bytes.size()) << "the server read everything at its slow pace";
  EXPECT_TRUE(test_support::eventually([&] {
    return listener->pipe_pool()->allowance().left() < io::pipe_page_allowance::of_system();
  })) << "the pipe never grew";
  got += pair->server.reads(bytes.size() - got.size());
  EXPECT_TRUE(same_bytes(bytes, got));
  EXPECT_TRUE(agent_writes.get());
  EXPECT_FALSE(warned());
}

// Each watch set to 0 never gives up, however long what it watches stays quiet: the linger behind an end that never
// drains, the output stall of a layered and of a spliced direction whose server reads nothing, and the stall of a
// body that stops coming. A watch that read 0 as "at once" would end the pair at its first look, a millisecond in.
enum class zero_watch { linger, output_stall, splice_stall, body_stall };

struct zero_case {
  const char* label;
  zero_watch watch;
};

void PrintTo(const zero_case& c, std::ostream* out) {
  *out << c.label;
}

class zero_watch_test : public linger_test, public ::testing::WithParamInterface<zero_case> {
 protected:
  // Many looks of a positive watch, well past the longest first look at a millisecond.
  static constexpr milliseconds watched{500};

  bool pair_alive() {
    const auto alive = [](const boost::shared_ptr<io::proto::text_protocol_layer>& link) {
      return test_support::run_on(link->strand(), [&] { return static_cast<bool>(link->native_connection()); });
    };
    return alive(proxy_connection_test_access::agent_link(*own)) &&
           alive(proxy_connection_test_access::server_link(*own));
  }
};

TEST_P(zero_watch_test, a_watch_set_to_0_never_gives_up) {
  const zero_case& c = GetParam();
  // More than the kernel holds towards the server, which reads nothing, so that output waits in the proxy; the proxy
  // takes all of it.
  const std::size_t offered = test_support::loopback_link_capacity() + (8u << 20);
  io::proto::text_protocol_layer_options options;
  options.output_high_water_mark = offered + (16u << 20);
  if (c.watch == zero_watch::output_stall || c.watch == zero_watch::splice_stall)
    options.output_stall_time = boost::posix_time::milliseconds(0);
  if (c.watch == zero_watch::body_stall) options.body_stall_time = boost::posix_time::milliseconds(0);
  const relay mode = c.watch == zero_watch::splice_stall ? relay::spliced
                     : c.watch == zero_watch::body_stall ? relay::framed
                                                         : relay::layered;
  const auto pair = join_as(mode, options);
  const int agent = pair->agent.socket.native_handle();
  switch (c.watch) {
    case zero_watch::linger:
      own->set_linger_time(milliseconds(0));
      ASSERT_TRUE(write_all(agent, piece(mode, *pair, offered, 1), patient));
      ::shutdown(agent, SHUT_WR);
      break;
    case zero_watch::output_stall:
      ASSERT_TRUE(write_all(agent, piece(mode, *pair, offered, 2), patient));
      break;
    case zero_watch::splice_stall:
      ASSERT_NO_FATAL_FAILURE(send_until_held_back(mode, *pair));
      break;
    case zero_watch::body_stall:
      ASSERT_TRUE(write_all(agent, std::to_string(pair->agent.seq++) + " DATA T1000\r\n" + noise(10, 3), patient));
      break;
  }
  ASSERT_TRUE(test_support::eventually([&] { return ioctl_count(agent, SIOCOUTQ) == 0; }))
      << "the agent's bytes never reached the proxy";
  std::this_thread::sleep_for(watched);
  EXPECT_TRUE(pair_alive()) << "the watch set to 0 gave up";
  EXPECT_FALSE(warned());
}

INSTANTIATE_TEST_SUITE_P(watches, zero_watch_test,
                         ::testing::Values(zero_case{"linger", zero_watch::linger},
                                           zero_case{"output_stall", zero_watch::output_stall},
                                           zero_case{"splice_stall", zero_watch::splice_stall},
                                           zero_case{"body_stall", zero_watch::body_stall}),
                         [](const ::testing::TestParamInfo<zero_case>& info) { return info.param.label; });

}  // namespace
