// How the end of one link of a relayed pair reaches the other: an orderly end passes on only behind every byte that
// came before it, the other direction carries on until it ends too, and a cut (a reset, or an end inside a command)
// ends the pair at once and reaches the other peer as a reset.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_fixture.h"
#include "support/byte_streams.h"
#include "support/eventually.h"

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;
using test_support::left_until;
using test_support::noise;
using test_support::same_bytes;
using test_support::write_all;
typedef std::chrono::steady_clock clock_type;

enum class link_mode { raw, framed, compressed };
enum class ending { half_close, close, reset };

// How a link looks to a reader: still open (data, or nothing yet), ended in order, or reset.
enum class link_state { open, eof, reset };

const char* text_of(link_state state) {
  return state == link_state::open ? "open" : state == link_state::eof ? "end of file" : "reset";
}

// One read of at most size bytes of whatever comes within wait.
link_state read_some(int fd, milliseconds wait, std::string& into, std::size_t size = 1 << 16) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return link_state::open;
  char area[1 << 16];
  const ssize_t n = ::recv(fd, area, std::min(sizeof area, size), 0);
  if (n > 0) {
    into.append(area, static_cast<std::size_t>(n));
    return link_state::open;
  }
  if (n < 0 && errno == EINTR) return link_state::open;
  return n == 0 ? link_state::eof : link_state::reset;
}

// One peer as the case drives it in the pair's mode: what it puts on the wire, and what it makes of what arrives.
class side_t {
 public:
  // first_relayed: the number the proxy's link to this peer gives the next command it relays.
  side_t(peer_t& peer, link_mode mode, int first_relayed) : peer(peer), mode_(mode), relayed_(first_relayed) {}

  int fd() { return peer.socket.native_handle(); }

  // Raw: the bytes as they are. Otherwise a command under the peer's next number, deflated on a compressed link. Only
  // the first keep bytes of the message go, for one cut short.
  std::string wire(const std::string& message, std::size_t keep = std::string::npos) {
    if (mode_ == link_mode::raw) return message.substr(0, keep);
    const std::string command = std::to_string(peer.seq++) + " " + message.substr(0, keep);
    return mode_ == link_mode::compressed ? codec_.deflate_sync(command) : command;
  }
  // A compressed link's last command, with which the peer finishes its deflate stream.
  std::string wire_finishing(const std::string& message) {
    return codec_.deflate_finish(std::to_string(peer.seq++) + " " + message);
  }
  // What this peer gets of a message the proxy relays to it.
  std::string relayed(const std::string& message) {
    return mode_ == link_mode::raw ? message : std::to_string(relayed_++) + " " + message;
  }

  // size bytes as the peer reads them (inflated on a compressed link); fewer when the link ends or stays silent. A
  // slow reader takes small reads with a pause after each, slower than the proxy writes, so its writes to this peer
  // keep waiting for room.
  std::string hears(std::size_t size, bool slow = false) {
    const auto until = clock_type::now() + patient;
    while (heard_.size() < size && state_ == link_state::open && clock_type::now() < until) {
      receive(until, slow ? 8u << 10 : 1u << 16);
      if (slow) std::this_thread::sleep_for(1ms);
    }
    const std::string got = heard_.substr(0, size);
    heard_.erase(0, got.size());
    return got;
  }
  // Reads until the link ends or wait passes; what came meanwhile goes to extra.
  link_state state_within(milliseconds wait, std::string& extra) {
    const auto until = clock_type::now() + wait;
    while (state_ == link_state::open && clock_type::now() < until) receive(until);
    extra = std::move(heard_);
    heard_.clear();
    return state_;
  }

  // Whatever the proxy sent this peer is read first (a compressed link's first bytes come unasked): a close over
  // unread bytes would reset the link instead.
  void close() {
    while (state_ == link_state::open && receive(clock_type::now()) > 0) {
    }
    peer.socket.close();
  }
  void reset() {
    peer.socket.set_option(boost::asio::socket_base::linger(true, 0));
    peer.socket.close();
  }

  peer_t& peer;

 private:
  // How many bytes came off the wire.
  std::size_t receive(clock_type::time_point until, std::size_t size = 1 << 16) {
    std::string wire;
    state_ = read_some(fd(), left_until(until), wire, size);
    if (mode_ != link_mode::compressed)
      heard_ += wire;
    else if (!wire.empty() && !codec_.inflate_some(wire, heard_))
      ADD_FAILURE() << "the compressed stream does not inflate";
    return wire.size();
  }

  const link_mode mode_;
  int relayed_;
  stack_test::zlib_peer_codec_t codec_;
  std::string heard_;
  link_state state_ = link_state::open;
};

struct end_case {
  const char* what;
  link_mode mode;
  bool agent_sends;
  ending how;
};

void PrintTo(const end_case& c, std::ostream* out) {
  *out << c.what;
}

class link_end_test_base : public proxy_fixture {
 protected:
  // Filters both peers offer: encryption leaves the links raw, compression compresses them.
  static std::string filters_of(link_mode mode) {
    return mode == link_mode::raw ? "CRYPT" : mode == link_mode::compressed ? "COMP" : "NONE";
  }
  bool pair_gone(milliseconds wait = test_support::generous) {
    return test_support::eventually([&] { return listener->connection_count() == 0; }, wait);
  }
};

class link_end_test : public link_end_test_base, public ::testing::WithParamInterface<end_case> {};

// The sender sends more than the proxy lets wait for one link, then ends; the receiver starts late and reads slowly,
// so the proxy still holds output for it when the end arrives.
TEST_P(link_end_test, the_end_of_one_link_reaches_the_other_only_behind_everything_sent_before_it) {
  const end_case& c = GetParam();
  start();
  const auto pair = join();
  ASSERT_NO_FATAL_FAILURE(authorise(*pair, "3 0", filters_of(c.mode)));
  // The agent link has carried "PROTOCOL" and "AUTHORIZE", the server link "PROTOCOL".
  side_t agent(pair->agent, c.mode, 2);
  side_t server(pair->server, c.mode, 1);
  side_t& sender = c.agent_sends ? agent : server;
  side_t& receiver = c.agent_sends ? server : agent;
  // Well past the flow control's mark of a few MiB. Framed, a run of commands: the proxy writes each relayed command
  // as one piece, and a single big one would be out of its hands before it reads on and meets the end.
  std::vector<std::string> messages;
  if (c.mode == link_mode::raw)
    messages.push_back(noise(8u << 20, 7));
  else
    for (unsigned i = 0; i < 64; ++i) messages.push_back(with_body("DATA " + std::to_string(i), noise(128u << 10, i)));
  std::string on_wire;
  std::string expected;
  for (const std::string& message : messages) {
    on_wire += sender.wire(message);
    expected += receiver.relayed(message);
  }
  std::string extra;

  if (c.how == ending::reset) {
    // The receiver reads nothing, so only a pair that ends at once leaves the listener: draining would wait out the
    // linger time of 30 s.
    std::size_t written = 0;
    write_all(sender.fd(), on_wire, quiet, &written);
    EXPECT_GT(written, 0u);
    sender.reset();
    EXPECT_TRUE(pair_gone(5s)) << "the pair outlived the sender's reset";
    const link_state after = receiver.state_within(patient, extra);
    EXPECT_EQ(link_state::reset, after) << text_of(after) << " instead of the sender's reset";
    return;
  }

  std::future<bool> sent = std::async(std::launch::async, [&] {
    const bool all = write_all(sender.fd(), on_wire, patient);
    if (c.how == ending::half_close)
      ::shutdown(sender.fd(), SHUT_WR);
    else
      sender.close();
    return all;
  });
  // The receiver starts reading late, while the bytes and the end wait for it.
  std::this_thread::sleep_for(quiet);
  const std::string got = receiver.hears(expected.size(), true);
  ASSERT_TRUE(sent.get()) << "the proxy stopped taking the sender's bytes";
  ASSERT_TRUE(same_bytes(expected, got));
  const link_state after = receiver.state_within(patient, extra);
  EXPECT_EQ(link_state::eof, after) << text_of(after) << " instead of the end passed on";
  EXPECT_EQ(0u, extra.size()) << "bytes behind the message";
  // A close looks like a half-close from here: the receiver's direction stays open until the receiver ends it.
  EXPECT_EQ(1u, listener->connection_count()) << "the pair ended with the receiver's direction still open";

  if (c.how == ending::half_close) {
    const std::string back = c.mode == link_mode::raw ? std::string("back\r\n") : std::string("GOTIT\r\n");
    const std::string back_expected = sender.relayed(back);
    ASSERT_TRUE(write_all(receiver.fd(), receiver.wire(back), patient));
    EXPECT_EQ(back_expected, sender.hears(back_expected.size())) << "the half-closed sender no longer hears";
  }
  receiver.close();
  if (c.how == ending::half_close) {
    const link_state last = sender.state_within(patient, extra);
    EXPECT_EQ(link_state::eof, last) << text_of(last) << " instead of the receiver's end passed on";
  }
  EXPECT_TRUE(pair_gone()) << "the pair stayed after both directions ended";
}

INSTANTIATE_TEST_SUITE_P(
    cases, link_end_test,
    ::testing::Values(end_case{"raw, agent half-closes", link_mode::raw, true, ending::half_close},
                      end_case{"raw, server half-closes", link_mode::raw, false, ending::half_close},
                      end_case{"raw, agent closes", link_mode::raw, true, ending::close},
                      end_case{"raw, server closes", link_mode::raw, false, ending::close},
                      end_case{"raw, agent resets", link_mode::raw, true, ending::reset},
                      end_case{"raw, server resets", link_mode::raw, false, ending::reset},
                      end_case{"framed, agent half-closes", link_mode::framed, true, ending::half_close},
                      end_case{"framed, server half-closes", link_mode::framed, false, ending::half_close},
                      end_case{"framed, agent closes", link_mode::framed, true, ending::close},
                      end_case{"framed, server closes", link_mode::framed, false, ending::close},
                      end_case{"framed, agent resets", link_mode::framed, true, ending::reset},
                      end_case{"compressed, agent half-closes", link_mode::compressed, true, ending::half_close},
                      end_case{"compressed, server half-closes", link_mode::compressed, false, ending::half_close},
                      end_case{"compressed, agent closes", link_mode::compressed, true, ending::close},
                      end_case{"compressed, server closes", link_mode::compressed, false, ending::close}));

struct finish_case {
  const char* what;
  bool agent_sends;
  bool half_close;
};

void PrintTo(const finish_case& c, std::ostream* out) {
  *out << c.what;
}

class finish_test : public link_end_test_base, public ::testing::WithParamInterface<finish_case> {};

// A compressed peer may finish its deflate stream behind its last whole command and then end in order: nothing of
// the stream is left to come, so the other peer reads every command and then an end, never a reset.
TEST_P(finish_test, a_finished_deflate_stream_then_an_orderly_end_reads_as_an_end) {
  const finish_case& c = GetParam();
  start();
  const auto pair = join();
  ASSERT_NO_FATAL_FAILURE(authorise(*pair, "3 0", filters_of(link_mode::compressed)));
  side_t agent(pair->agent, link_mode::compressed, 2);
  side_t server(pair->server, link_mode::compressed, 1);
  side_t& sender = c.agent_sends ? agent : server;
  side_t& receiver = c.agent_sends ? server : agent;
  const std::string first = with_body("DATA first", noise(1000, 50));
  const std::string last = with_body("DATA last", noise(1000, 51));
  std::string expected = receiver.relayed(first);
  expected += receiver.relayed(last);
  std::string on_wire = sender.wire(first);
  on_wire += sender.wire_finishing(last);
  ASSERT_TRUE(write_all(sender.fd(), on_wire, patient));
  if (c.half_close)
    ::shutdown(sender.fd(), SHUT_WR);
  else
    sender.close();

  EXPECT_EQ(expected, receiver.hears(expected.size()));
  std::string extra;
  const link_state after = receiver.state_within(patient, extra);
  EXPECT_EQ(link_state::eof, after) << text_of(after) << " instead of the end passed on";
  EXPECT_EQ(0u, extra.size()) << "bytes behind the last command";
  for (const std::string& line : log.lines())
    EXPECT_EQ(std::string::npos, line.find("in the middle of a command")) << line;
  if (c.half_close) {
    // The other direction goes on, compressed by the proxy's own stream.
    const std::string back = sender.relayed("GOTIT\r\n");
    ASSERT_TRUE(write_all(receiver.fd(), receiver.wire("GOTIT\r\n"), patient));
    EXPECT_EQ(back, sender.hears(back.size())) << "the half-closed sender no longer hears";
  }
  receiver.close();
  EXPECT_TRUE(pair_gone()) << "the pair stayed after both directions ended";
}

INSTANTIATE_TEST_SUITE_P(finishes, finish_test,
                         ::testing::Values(finish_case{"agent finishes and closes", true, false},
                                           finish_case{"server finishes and closes", false, false},
                                           finish_case{"agent finishes and half-closes", true, true},
                                           finish_case{"server finishes and half-closes", false, true}));

enum class cut_by { shutdown_write, reset };

struct cut_case {
  const char* what;
  link_mode mode;
  bool agent_cuts;
  cut_by how;
  // More than the output mark of commands waits for a receiver that has not started reading.
  bool behind_queue;
  // Compressed: the cut falls inside the compressed bytes of the next command, before any of it decodes.
  bool inside_block = false;
};

void PrintTo(const cut_case& c, std::ostream* out) {
  *out << c.what;
}

class cut_test : public link_end_test_base, public ::testing::WithParamInterface<cut_case> {};

// Framed, the sender's last command is cut in its body: a whole command goes first, then the header and 500 bytes of a
// 1000-byte body (or, compressed, the first byte of the command's compressed block). Raw, every byte has reached the
// receiver before the sender resets. Whatever of it the receiver got, it must read a reset, never an end that passes
// the stream off as complete.
TEST_P(cut_test, the_far_peer_reads_a_reset) {
  const cut_case& c = GetParam();
  start();
  // Raw links stay on their layers here; the spliced path has its own test.
  const auto pair = join_with(io::proto::text_protocol_layer_options(), std::chrono::seconds(120), nullptr);
  ASSERT_NO_FATAL_FAILURE(authorise(*pair, "3 0", filters_of(c.mode)));
  side_t agent(pair->agent, c.mode, 2);
  side_t server(pair->server, c.mode, 1);
  side_t& sender = c.agent_cuts ? agent : server;
  side_t& receiver = c.agent_cuts ? server : agent;
  std::string on_wire;
  for (unsigned i = 0; c.behind_queue && i < 32; ++i)
    on_wire += sender.wire(with_body("DATA " + std::to_string(i), noise(128u << 10, i)));
  const std::string whole = with_body("DATA whole", noise(1000, 40));
  on_wire += sender.wire(whole);
  const std::string cut = with_body("DATA cut", noise(1000, 41));
  if (c.inside_block)
    on_wire += sender.wire(cut).substr(0, 1);
  else if (c.mode != link_mode::raw)
    on_wire += sender.wire(cut, cut.find("\r\n") + 2 + 500);

  std::future<bool> sent = std::async(std::launch::async, [&] {
    const bool all = write_all(sender.fd(), on_wire, patient);
    // Every byte is relayed before a raw sender resets; the cut command stays in the proxy's parser meanwhile.
    if (!c.behind_queue && all) {
      const std::string expected = receiver.relayed(whole);
      EXPECT_EQ(expected, receiver.hears(expected.size())) << "the commands before the cut";
    }
    if (c.how == cut_by::reset)
      sender.reset();
    else
      ::shutdown(sender.fd(), SHUT_WR);
    return all;
  });
  // Behind a queue the receiver starts late and reads slowly, so the cut arrives while output still waits for it.
  if (c.behind_queue) {
    std::this_thread::sleep_for(quiet);
    receiver.hears(on_wire.size(), true);
  }
  ASSERT_TRUE(sent.get()) << "the proxy stopped taking the sender's bytes";
  std::string extra;
  const link_state after = receiver.state_within(patient, extra);
  EXPECT_EQ(link_state::reset, after) << text_of(after) << " instead of the sender's cut passed on";
}

INSTANTIATE_TEST_SUITE_P(
    cuts, cut_test,
    ::testing::Values(
        cut_case{"framed, agent shuts down its write side", link_mode::framed, true, cut_by::shutdown_write, false},
        cut_case{"framed, server shuts down its write side", link_mode::framed, false, cut_by::shutdown_write, false},
        cut_case{"framed, agent resets", link_mode::framed, true, cut_by::reset, false},
        cut_case{"framed, server resets", link_mode::framed, false, cut_by::reset, false},
        cut_case{"compressed, agent shuts down its write side", link_mode::compressed, true, cut_by::shutdown_write,
                 false},
        cut_case{"compressed, server shuts down its write side", link_mode::compressed, false, cut_by::shutdown_write,
                 false},
        cut_case{"compressed, agent resets", link_mode::compressed, true, cut_by::reset, false},
        cut_case{"compressed, server resets", link_mode::compressed, false, cut_by::reset, false},
        cut_case{"framed behind a queue, agent shuts down its write side", link_mode::framed, true,
                 cut_by::shutdown_write, true},
        cut_case{"framed behind a queue, server shuts down its write side", link_mode::framed, false,
                 cut_by::shutdown_write, true},
        cut_case{"framed behind a queue, agent resets", link_mode::framed, true, cut_by::reset, true},
        cut_case{"framed behind a queue, server resets", link_mode::framed, false, cut_by::reset, true},
        cut_case{"compressed behind a queue, server shuts down its write side", link_mode::compressed, false,
                 cut_by::shutdown_write, true},
        cut_case{"compressed, agent shuts down inside a block", link_mode::compressed, true, cut_by::shutdown_write,
                 false, true},
        cut_case{"compressed, server shuts down inside a block", link_mode::compressed, false, cut_by::shutdown_write,
                 false, true},
        cut_case{"raw, agent resets after its last byte", link_mode::raw, true, cut_by::reset, false},
        cut_case{"raw, server resets after its last byte", link_mode::raw, false, cut_by::reset, false}));

}  // namespace
