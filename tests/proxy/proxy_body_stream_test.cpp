// Relayed bodies through the real proxy: they stream from one link to the other as they arrive, hold at most one
// read window beyond what the destination's socket has taken, let nothing else in between their header and their
// last byte, and share nothing between pairs, so no cheap or stuck peer holds an honest pair's body. A body that stops
// ends its pair after the stall time.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/proto/body_budget.h"
#include "proxy/proxy_fixture.h"
#include "support/eventually.h"
#include "support/fd_reads.h"
#include "support/run_on.h"

namespace {

using namespace proxy_test;
using io::proto::body_budget_t;
using io::proto::text_protocol_layer;

// Lines of the log that hold text.
std::vector<std::string> lines_with(const log_capture_t& log, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines())
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

// Either peer may stop inside a body it streams; the pair ends with one error line that names the link and the
// command, and the other peer, which has read the header and the body so far, sees a cut command: a reset, never an
// orderly end.
TEST_F(proxy_fixture, a_stopped_streamed_body_ends_its_pair_and_resets_the_receiver) {
  start();
  io::proto::text_protocol_layer_options options;
  options.body_stall_time = boost::posix_time::milliseconds(300);
  struct direction_case {
    const char* what;
    bool from_agent;
  };
  const direction_case cases[] = {{"the agent stops", true}, {"the server stops", false}};
  for (const direction_case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pair = join_with(options);
    peer_t& sender = c.from_agent ? pair->agent : pair->server;
    peer_t& receiver = c.from_agent ? pair->server : pair->agent;
    const std::string link =
        c.from_agent ? ":" + std::to_string(pair->agent.socket.local_endpoint().port()) : server_address();
    const std::size_t before = lines_with(log, "body received no byte").size();
    // The sender stays connected and silent.
    sender.sends("BLOB T1000\r\n" + std::string(100, 'b'));
    // What came of the body went on as it came.
    EXPECT_NE(std::string::npos, receiver.line().find(" BLOB T1000\r\n"));
    EXPECT_EQ(std::string(100, 'b'), receiver.reads(100));
    const test_support::peer_end end = test_support::end_within(receiver.socket.native_handle(), patient);
    EXPECT_EQ(test_support::peer_end::reset, end) << test_support::text_of(end) << " instead of a reset";
    EXPECT_TRUE(sender.closed());
    const std::vector<std::string> errors = lines_with(log, "body received no byte");
    ASSERT_EQ(before + 1, errors.size());
    EXPECT_TRUE(
        log_capture_t::ends_with(errors.back(), link + ": Violation: command BLOB body received no byte for 300 ms"))
        << errors.back();
    EXPECT_NE(std::string::npos, errors.back().find(" ERR ")) << errors.back();
    ASSERT_TRUE(proxy_connection_test_access::stop(own));
  }
}

// The header and the bytes so far reach the other peer before the body's last byte is sent, renumbered by the link
// they go out on; the rest follows byte for byte, and the command behind it keeps its boundary.
TEST_F(proxy_fixture, a_relayed_body_goes_on_as_it_arrives_and_keeps_the_commands_around_it) {
  start();
  // Wider than one read window, so the first half crosses in several reads.
  const std::string body = stack_test::pattern(96 << 10, 3);
  const std::size_t half = body.size() / 2;
  for (const bool to_server : {true, false}) {
    SCOPED_TRACE(to_server ? "to the server" : "to the agent");
    const auto pair = join_with(io::proto::text_protocol_layer_options());
    authorise(*pair);
    peer_t& sender = to_server ? pair->agent : pair->server;
    peer_t& receiver = to_server ? pair->server : pair->agent;
    // The number the receiving link gives next: the agent link has sent "PROTOCOL" and "AUTHORIZE", the server link
    // "PROTOCOL".
    const int numbered = to_server ? 1 : 2;
    const std::string command = with_body("BLOB a b", body);
    const std::size_t header_size = command.find("\r\n") + 2;
    sender.sends(command.substr(0, header_size + half));
    EXPECT_EQ(std::to_string(numbered) + " BLOB T" + std::to_string(body.size()) + " a b\r\n", receiver.line());
    EXPECT_TRUE(receiver.reads(half) == body.substr(0, half));
    sender.writes(command.substr(header_size + half) + std::to_string(sender.seq++) + " NEXT\r\n");
    EXPECT_TRUE(receiver.reads(body.size() - half + 2) == body.substr(half) + "\r\n");
    EXPECT_EQ(std::to_string(numbered + 1) + " NEXT\r\n", receiver.line());
  }
}

// A peer that reads nothing: the proxy's output towards it holds at most one read window of the body, the sender's
// socket keeps the rest, and no byte of it counts against the body budget. Once read, the body is whole.
TEST_F(proxy_fixture, a_streamed_body_holds_at_most_one_read_window_beyond_the_destination_socket) {
  start();
  static const auto budget = std::make_shared<body_budget_t>(body_budget_t::process_limit);
  io::proto::text_protocol_layer_options options;
  options.body_budget = budget;
  const std::string body = stack_test::pattern(24 << 20, 5);
  for (const bool to_server : {true, false}) {
    SCOPED_TRACE(to_server ? "to the server" : "to the agent");
    const auto pair = join_with(options);
    authorise(*pair);
    peer_t& sender = to_server ? pair->agent : pair->server;
    peer_t& receiver = to_server ? pair->server : pair->agent;
    receiver.socket.set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
    const std::string command = std::to_string(sender.seq++) + " " + with_body("BLOB", body);
    std::atomic<std::size_t> sent{0};
    std::thread writer([&sender, &command, &sent] {
      const int fd = sender.socket.native_handle();
      while (sent < command.size()) {
        const ssize_t n = ::send(fd, command.data() + sent, command.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    });
    const auto destination =
        to_server ? proxy_connection_test_access::server_link(*own) : proxy_connection_test_access::agent_link(*own);
    // The proxy has stopped reading, and the sender's writes with it: the sockets on the way are full.
    EXPECT_TRUE(test_support::eventually([&] {
      const std::size_t before = sent;
      std::this_thread::sleep_for(quiet);
      return sent == before;
    }));
    EXPECT_LT(sent, command.size());
    for (int look = 0; look < 5; ++look) {
      const std::uint64_t held = test_support::run_on(own->strand(), [&] { return destination->output_backlog(); });
      // The mark counts what a request costs beside its bytes.
      EXPECT_LE(held, text_protocol_layer::relay_read_window + 256);
      EXPECT_EQ(0u, budget->used());
      std::this_thread::sleep_for(quiet / 5);
    }
    const std::string header = receiver.line();
    EXPECT_NE(std::string::npos, header.find(" BLOB T" + std::to_string(body.size()) + "\r\n")) << header;
    EXPECT_TRUE(receiver.reads(body.size() + 2) == body + "\r\n");
    writer.join();
    ASSERT_TRUE(proxy_connection_test_access::stop(own));
  }
}

// The read that carries a header is as small as a streamed one: a header and a large part of its body that wait in
// the proxy's socket together, before a peer that reads nothing, leave no more than one window in the proxy.
TEST_F(proxy_fixture, the_read_that_carries_a_header_holds_no_more_than_a_window) {
  start();
  const std::string body = stack_test::pattern(256 << 10, 7);
  for (const bool to_server : {true, false}) {
    SCOPED_TRACE(to_server ? "to the server" : "to the agent");
    const auto pair = join_with(io::proto::text_protocol_layer_options());
    authorise(*pair);
    peer_t& sender = to_server ? pair->agent : pair->server;
    peer_t& receiver = to_server ? pair->server : pair->agent;
    const auto source =
        to_server ? proxy_connection_test_access::agent_link(*own) : proxy_connection_test_access::server_link(*own);
    const auto destination =
        to_server ? proxy_connection_test_access::server_link(*own) : proxy_connection_test_access::agent_link(*own);
    // The sockets towards the receiver take little.
    const int least = 1;
    receiver.socket.set_option(boost::asio::socket_base::receive_buffer_size(8 << 10));
    test_support::run_on(own->strand(), [&] {
      ::setsockopt(destination->native_connection()->native_handle(), SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
      source->pause_reading();
    });
    const std::string command = std::to_string(sender.seq++) + " " + with_body("BLOB", body);
    std::thread writer([&sender, &command] { sender.writes(command); });
    EXPECT_TRUE(test_support::eventually([&] {
      return test_support::run_on(own->strand(), [&] { return source->socket_unread().value_or(0) >= (64u << 10); });
    }));
    test_support::run_on(own->strand(), [&] { source->resume_reading(); });
    for (int look = 0; look < 5; ++look) {
      std::this_thread::sleep_for(quiet / 5);
      const std::uint64_t held = test_support::run_on(own->strand(), [&] { return destination->output_backlog(); });
      EXPECT_LE(held, text_protocol_layer::relay_read_window + 256);
    }
    EXPECT_NE(std::string::npos, receiver.line().find(" BLOB T" + std::to_string(body.size()) + "\r\n"));
    EXPECT_TRUE(receiver.reads(body.size() + 2) == body + "\r\n");
    writer.join();
    ASSERT_TRUE(proxy_connection_test_access::stop(own));
  }
}

// The server sends a "BLOB" command up to 1000 bytes of body, which reach the agent as its command number, or behind
// keep-alives numbered from there, each one up; number ends as the command's. Returns what is left to send of it.
std::string server_streams_the_first_kilobyte_of(pair_t& pair, const std::string& body, int& number) {
  const std::string command = with_body("BLOB", body);
  const std::size_t cut = command.find("\r\n") + 2 + 1000;
  pair.server.sends(command.substr(0, cut));
  std::string header = pair.agent.line();
  while (header.find(std::to_string(number) + " PING ") == 0) {
    ++number;
    header = pair.agent.line();
  }
  EXPECT_EQ(std::to_string(number) + " BLOB T" + std::to_string(body.size()) + "\r\n", header);
  EXPECT_TRUE(pair.agent.reads(1000) == body.substr(0, 1000));
  return command.substr(cut);
}

// What the proxy sends on a link while a body streams into it waits behind the body's last byte: the keep-alive goes
// out behind it with the next number. Keep-alives due before the body's header go out before it, numbered in turn.
TEST_F(proxy_fixture, the_keep_alive_waits_behind_a_streamed_body) {
  start();
  const milliseconds ping_period(100);
  io::proto::text_protocol_layer_options options;
  options.agent_ping_period = boost::posix_time::milliseconds(ping_period.count());
  const auto pair = join_with(options);
  authorise(*pair);
  EXPECT_EQ(0u, pair->agent.line().find("2 PING "));
  const std::string body = stack_test::pattern(64 << 10, 2);
  int number = 3;
  const std::string rest = server_streams_the_first_kilobyte_of(*pair, body, number);
  // Several keep-alive periods pass inside the body; nothing enters it.
  EXPECT_EQ("", pair->agent.within(ping_period * 4));
  pair->server.writes(rest);
  EXPECT_TRUE(pair->agent.reads(body.size() - 1000 + 2) == body.substr(1000) + "\r\n");
  EXPECT_EQ(0u, pair->agent.line().find(std::to_string(number + 1) + " PING "));
}

// A cache answer for a request the agent sends while a body streams to it waits behind the body's last byte.
TEST_F(proxy_fixture, a_cache_answer_waits_behind_a_streamed_body) {
  store("lst", 5, update_files[0]);
  start();
  const auto pair = join();
  authorise(*pair);
  announce(*pair, 2);
  const std::string body = stack_test::pattern(64 << 10, 2);
  int number = 3;
  const std::string rest = server_streams_the_first_kilobyte_of(*pair, body, number);
  pair->agent.sends(update_request("lst", "100"));
  EXPECT_EQ("", pair->agent.within(quiet));
  pair->server.writes(rest);
  EXPECT_TRUE(pair->agent.reads(body.size() - 1000 + 2) == body.substr(1000) + "\r\n");
  const std::string answer = update_answer(4, 1, update_files[0].contents);
  EXPECT_EQ(answer, pair->agent.reads(answer.size()));
}

// A relayed command that switches the links takes effect exactly behind its streamed body's last byte: an "INSTALL"
// turns both links raw, the server's positive "AUTHORIZE" with compression agreed compresses both.
TEST_F(proxy_fixture, a_switch_takes_effect_right_behind_a_streamed_body) {
  start();
  const std::string body = stack_test::pattern(48 << 10, 6);
  {
    SCOPED_TRACE("an INSTALL whose body streams, then raw bytes");
    const auto pair = join_with(io::proto::text_protocol_layer_options());
    authorise(*pair);
    const std::string command = with_body("INSTALL pkg", body);
    const std::size_t cut = command.find("\r\n") + 2 + 5000;
    pair->agent.sends(command.substr(0, cut));
    EXPECT_EQ("1 INSTALL T" + std::to_string(body.size()) + " pkg\r\n", pair->server.line());
    EXPECT_TRUE(pair->server.reads(5000) == body.substr(0, 5000));
    const std::string raw = std::string("7 NOT A COMMAND\r\n\0\xff", 19);
    pair->agent.writes(command.substr(cut) + raw);
    EXPECT_TRUE(pair->server.reads(body.size() - 5000 + 2 + raw.size()) == body.substr(5000) + "\r\n" + raw);
    const std::string from_server = "5 PING 1\r\n";
    pair->server.writes(from_server);
    EXPECT_EQ(from_server, pair->agent.reads(from_server.size()));
  }
  {
    SCOPED_TRACE("an AUTHORIZE whose body streams, then compressed commands");
    const auto pair = join_with(io::proto::text_protocol_layer_options());
    const std::string protocol = "PROTOCOL 3 0 COMP\r\n";
    pair->agent.sends(protocol);
    ASSERT_EQ("0 " + protocol, pair->server.reads(2 + protocol.size()));
    pair->server.sends(protocol);
    ASSERT_EQ("0 " + protocol, pair->agent.reads(2 + protocol.size()));
    const std::string command = with_body("AUTHORIZE OK", body);
    const std::size_t cut = command.find("\r\n") + 2 + 5000;
    pair->server.sends(command.substr(0, cut));
    EXPECT_EQ("1 AUTHORIZE T" + std::to_string(body.size()) + " OK\r\n", pair->agent.line());
    EXPECT_TRUE(pair->agent.reads(5000) == body.substr(0, 5000));
    stack_test::zlib_peer_codec_t server_codec;
    stack_test::zlib_peer_codec_t agent_codec;
    pair->server.writes(command.substr(cut) +
                        server_codec.deflate_sync(std::to_string(pair->server.seq++) + " NEXT\r\n"));
    EXPECT_TRUE(pair->agent.reads(body.size() - 5000 + 2) == body.substr(5000) + "\r\n");
    std::string next;
    while (next.size() < 8) {
      const std::string bytes = pair->agent.reads(1);
      if (bytes.empty() || !agent_codec.inflate_some(bytes, next)) break;
    }
    EXPECT_EQ("2 NEXT\r\n", next);
  }
}

// Pairs started by hand beside the listener, as many as a case needs, all kept to the end of the case, and the
// threads of the test's peers that write, drip or read slowly.
class hostile_peers : public proxy_fixture {
 protected:
  // An authorised pair.
  pair_t& add_pair(const io::proto::text_protocol_layer_options& options) {
    tcp::acceptor agents(test_loop, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    pairs_.push_back(std::make_unique<pair_t>(test_loop));
    pair_t& pair = *pairs_.back();
    pair.agent.socket.connect(agents.local_endpoint());
    const auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(pool.io_service());
    agents.accept(*accepted);
    connections_.push_back(
        boost::make_shared<proxy_connection_t>(pool.io_service(), boost::weak_ptr<listener_t>(), cache));
    connections_.back()->start(accepted, server_address(), keep_alive_as_asked(options));
    servers.accept(pair.server.socket);
    authorise(pair);
    return pair;
  }

  // Runs work on a thread of its own until the case ends; work looks at stopping between its steps.
  template <typename Work>
  void in_background(Work work) {
    threads_.emplace_back(std::move(work));
  }

  // Blocking writes of bytes, from a thread, a piece every gap (at once without one).
  void writes_in_background(peer_t& peer, std::string bytes, std::size_t piece = std::string::npos,
                            milliseconds gap = milliseconds(0)) {
    in_background([this, fd = peer.socket.native_handle(), bytes = std::move(bytes), piece, gap] {
      std::size_t at = 0;
      while (at < bytes.size() && !stopping_) {
        const ssize_t n = ::send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
        if (gap.count() != 0) std::this_thread::sleep_for(gap);
      }
    });
  }

  // The end of a case: the threads first, then the pairs they used.
  void end_case() {
    stopping_ = true;
    boost::system::error_code ignored;
    for (const std::unique_ptr<pair_t>& pair : pairs_) {
      pair->agent.socket.shutdown(tcp::socket::shutdown_both, ignored);
      pair->server.socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    stopping_ = false;
    for (boost::shared_ptr<proxy_connection_t>& connection : connections_)
      EXPECT_TRUE(proxy_connection_test_access::stop(connection));
    connections_.clear();
    pairs_.clear();
  }

  void TearDown() override {
    end_case();
    proxy_fixture::TearDown();
  }

 private:
  std::vector<std::unique_ptr<pair_t>> pairs_;
  std::vector<boost::shared_ptr<proxy_connection_t>> connections_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

// The shapes that held honest bodies when relayed bodies shared the budget, at a tenth of their size and with a
// small budget: an honest pair's 1 MiB body and a burst of 100 small bodies in one write go through both ways at
// once, and neither its pair nor any attacker's is ended while they do.
TEST_F(hostile_peers, no_shape_of_cheap_or_stuck_peers_holds_an_honest_pairs_bodies) {
  start();
  enum class shape { holder_and_stoppers, cheap_partial_bodies, parked_before_a_server_that_reads_nothing };
  struct hostile_case {
    const char* what;
    shape kind;
  };
  const hostile_case cases[] = {
      {"five stoppers sent 5.5 of 6 MiB, a holder paces a 6 MiB body at about 100 KiB/s", shape::holder_and_stoppers},
      {"50 pairs each left 40 KiB of a 64 KiB body in their sockets", shape::cheap_partial_bodies},
      {"four whole 6 MiB bodies wait before a server that reads nothing",
       shape::parked_before_a_server_that_reads_nothing},
  };
  static const auto budget = std::make_shared<body_budget_t>(2 << 20);
  io::proto::text_protocol_layer_options options;
  options.body_budget = budget;
  const std::string honest = stack_test::pattern(1 << 20, 7);
  std::string burst_body(1000, 'q');
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t errors_before = lines_with(log, "Violation").size();
    switch (c.kind) {
      case shape::holder_and_stoppers:
        for (int i = 0; i < 5; ++i) {
          peer_t& peer = add_pair(options).agent;
          writes_in_background(peer, std::to_string(peer.seq++) + " STOP T" + std::to_string(6 << 20) + "\r\n" +
                                         stack_test::pattern(11 << 19, 1));
        }
        {
          peer_t& holder = add_pair(options).agent;
          writes_in_background(holder,
                               std::to_string(holder.seq++) + " " + with_body("HOLD", std::string(6 << 20, 'h')), 1024,
                               milliseconds(10));
        }
        break;
      case shape::cheap_partial_bodies:
        for (int i = 0; i < 50; ++i) {
          peer_t& peer = add_pair(options).agent;
          peer.writes(std::to_string(peer.seq++) + " CHEAP T65536\r\n" + std::string(40 << 10, 'c'));
        }
        break;
      case shape::parked_before_a_server_that_reads_nothing:
        for (int i = 0; i < 4; ++i) {
          pair_t& pair = add_pair(options);
          pair.server.socket.set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
          writes_in_background(pair.agent,
                               std::to_string(pair.agent.seq++) + " " + with_body("PARK", std::string(6 << 20, 'p')));
        }
        break;
    }
    pair_t& pair = add_pair(options);
    for (const bool to_server : {true, false}) {
      peer_t& from = to_server ? pair.agent : pair.server;
      std::string bytes = std::to_string(from.seq++) + " " + with_body("HONEST", honest);
      for (int i = 0; i < 100; ++i) bytes += std::to_string(from.seq++) + " " + with_body("SMALL", burst_body);
      writes_in_background(from, std::move(bytes));
    }
    for (const bool to_server : {true, false}) {
      SCOPED_TRACE(to_server ? "to the server" : "to the agent");
      peer_t& to = to_server ? pair.server : pair.agent;
      const std::string got = to.command();
      EXPECT_NE(std::string::npos, got.find(" HONEST T1048576\r\n")) << got.substr(0, 40);
      EXPECT_TRUE(got.size() > honest.size() && got.compare(got.size() - honest.size() - 2, honest.size(), honest) == 0)
          << got.size();
      for (int i = 0; i < 100; ++i) {
        const std::string small = to.command();
        ASSERT_NE(std::string::npos, small.find(" SMALL T1000\r\n" + burst_body + "\r\n")) << i << small.substr(0, 40);
      }
    }
    EXPECT_EQ(0u, budget->used());
    EXPECT_EQ(errors_before, lines_with(log, "Violation").size());
    end_case();
  }
}

}  // namespace
