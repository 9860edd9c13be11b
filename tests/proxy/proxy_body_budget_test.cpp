// Bodies through the real proxy and the body budget: a body that stops ends its pair after the stall time, a relayed
// body stays charged until the other link has written it, and no cheap peer keeps an honest body from its turn.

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

namespace {

using namespace proxy_test;
using io::proto::body_budget_t;

// Lines of the log that hold text.
std::vector<std::string> lines_with(const log_capture_t& log, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines())
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

// Either peer may stop inside a body; the pair ends with one error line that names the link and the command.
TEST_F(proxy_fixture, a_body_that_receives_nothing_for_the_stall_time_ends_its_pair_with_one_error_line) {
  start();
  io::proto::text_protocol_layer_options options;
  options.body_stall_time = boost::posix_time::milliseconds(300);
  for (const bool from_agent : {true, false}) {
    SCOPED_TRACE(from_agent ? "the agent stops" : "the server stops");
    const auto pair = join_with(options);
    peer_t& sender = from_agent ? pair->agent : pair->server;
    const std::string link =
        from_agent ? ":" + std::to_string(pair->agent.socket.local_endpoint().port()) : server_address();
    const std::size_t before = lines_with(log, "body received no byte").size();
    sender.sends("BLOB T1000\r\n" + std::string(100, 'b'));
    EXPECT_TRUE(pair->agent.closed());
    EXPECT_TRUE(pair->server.closed());
    const std::vector<std::string> errors = lines_with(log, "body received no byte");
    ASSERT_EQ(before + 1, errors.size());
    EXPECT_TRUE(
        log_capture_t::ends_with(errors.back(), link + ": Violation: command BLOB body received no byte for 300 ms"))
        << errors.back();
    EXPECT_NE(std::string::npos, errors.back().find(" ERR ")) << errors.back();
    ASSERT_TRUE(proxy_connection_test_access::stop(own));
  }
}

// A body relayed to a peer that does not read waits in front of it, still counted against the budget; it is given
// back once it is written, or dropped with the pair.
TEST_F(proxy_fixture, a_relayed_body_stays_charged_until_the_other_link_has_written_it) {
  start();
  struct parked_case {
    const char* what;
    bool to_server;
    bool peer_reads;
  };
  const parked_case cases[] = {
      {"to the server, which then reads it", true, true},
      {"to the server, which then goes away", true, false},
      {"to the agent, which then reads it", false, true},
      {"to the agent, which then goes away", false, false},
  };
  // Far more than the socket buffers on the way hold, so the body waits for the peer.
  const std::string body = stack_test::pattern(12 << 20, 4);
  for (const parked_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Kept to the program's end: it must outlive the connections that read through it, as the process-wide one does.
    static const auto budget = std::make_shared<body_budget_t>(body_budget_t::process_limit);
    io::proto::text_protocol_layer_options options;
    options.body_budget = budget;
    const auto pair = join_with(options);
    authorise(*pair);
    peer_t& sender = c.to_server ? pair->agent : pair->server;
    peer_t& receiver = c.to_server ? pair->server : pair->agent;
    // Kept small, so the socket buffers on the way take a few MiB of the body at most.
    receiver.socket.set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
    sender.sends(with_body("BLOB", body));
    const std::string header = receiver.line();
    ASSERT_NE(std::string::npos, header.find(" BLOB T" + std::to_string(body.size()) + "\r\n")) << header;
    // The command was handed on whole, and waits to be written.
    EXPECT_EQ(body.size(), budget->used());
    // A silence, in which the budget must keep what waits to be written.
    std::this_thread::sleep_for(quiet);
    EXPECT_EQ(body.size(), budget->used());
    if (c.peer_reads) {
      const std::string rest = receiver.reads(body.size() + 2);
      EXPECT_EQ(body.size() + 2, rest.size());
      EXPECT_TRUE(rest == body + "\r\n");
    } else {
      receiver.socket.close();
    }
    EXPECT_TRUE(test_support::eventually([&] { return budget->used() == 0; })) << budget->used();
    ASSERT_TRUE(proxy_connection_test_access::stop(own));
  }
}

// Pairs started by hand beside the listener, as many as a case needs, all kept to the end of the test, and the threads
// of the test's peers that drip or read slowly.
class budget_turn : public proxy_fixture {
 protected:
  // An authorised pair whose links count their bodies as options say.
  pair_t& add_pair(const io::proto::text_protocol_layer_options& options) {
    tcp::acceptor agents(test_loop, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    pairs_.push_back(std::make_unique<pair_t>(test_loop));
    pair_t& pair = *pairs_.back();
    pair.agent.socket.connect(agents.local_endpoint());
    const auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(pool.io_service());
    agents.accept(*accepted);
    connections_.push_back(
        boost::make_shared<proxy_connection_t>(pool.io_service(), boost::weak_ptr<listener_t>(), cache));
    connections_.back()->start(accepted, server_address(), options);
    servers.accept(pair.server.socket);
    authorise(pair);
    return pair;
  }

  // Runs work on a thread of its own until the case ends; work looks at stopping between its steps.
  template <typename Work>
  void in_background(Work work) {
    threads_.emplace_back(std::move(work));
  }

  // Blocking writes of bytes, from a thread.
  void writes_in_background(peer_t& peer, std::string bytes) {
    in_background([this, fd = peer.socket.native_handle(), bytes = std::move(bytes)] {
      std::size_t at = 0;
      while (at < bytes.size() && !stopping_) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    });
  }

  // One byte of bytes at a time, every gap.
  void drips(peer_t& peer, std::string bytes, std::chrono::milliseconds gap) {
    in_background([this, fd = peer.socket.native_handle(), bytes = std::move(bytes), gap] {
      for (std::size_t at = 0; at < bytes.size() && !stopping_; ++at) {
        if (::send(fd, bytes.data() + at, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(gap);
      }
    });
  }

  // Reads size bytes every gap, as a slow link does.
  void reads_slowly(peer_t& peer, std::size_t size, std::chrono::milliseconds gap) {
    in_background([this, fd = peer.socket.native_handle(), size, gap] {
      while (!stopping_) {
        test_support::read_for(fd, gap, size);
        std::this_thread::sleep_for(gap);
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

// Each way cheap peers have held the budget's turn, in each direction: stopped bodies spend the budget, then one of
// the shapes below sits in line, and an honest body of 1 MiB must still get through. None of the cheap peers is ended
// by a stall or the min pace here (both are far off): the order of the turn alone lets the honest body pass, where
// before it waited for as long as the cheap peers liked.
TEST_F(budget_turn, no_shape_of_cheap_peers_keeps_an_honest_body_from_the_budget) {
  start();
  enum class shape { drip, two_drips, near_their_ends, parked_unread, parked_read_slowly };
  struct turn_case {
    const char* what;
    shape kind;
  };
  const turn_case cases[] = {
      {"a small body drips a byte well within each turn time", shape::drip},
      {"two small bodies drip a byte each a little more than a turn time apart", shape::two_drips},
      {"the stopped bodies leave fewer bytes unsent than the honest body has", shape::near_their_ends},
      {"a whole body waits in front of a peer that reads nothing", shape::parked_unread},
      {"a whole body waits in front of a peer that reads 16 KiB every 200 ms", shape::parked_read_slowly},
  };
  constexpr std::uint64_t limit = 2 << 20;
  constexpr std::size_t stopped = 3;
  constexpr std::size_t stopped_sent = 1 << 20;
  const std::string honest = stack_test::pattern(1 << 20, 7);
  for (const turn_case& c : cases) {
    for (const bool to_server : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (to_server ? ", to the server" : ", to the agent"));
      // Kept to the program's end: it must outlive the connections that read through it, as the process-wide one does.
      static std::vector<std::shared_ptr<body_budget_t>> budgets;
      budgets.push_back(std::make_shared<body_budget_t>(limit, milliseconds(100)));
      const std::shared_ptr<body_budget_t>& budget = budgets.back();
      io::proto::text_protocol_layer_options options;
      options.body_budget = budget;
      const auto sender = [to_server](pair_t& pair) -> peer_t& { return to_server ? pair.agent : pair.server; };
      const auto receiver = [to_server](pair_t& pair) -> peer_t& { return to_server ? pair.server : pair.agent; };

      const std::size_t stopped_size = c.kind == shape::near_their_ends ? stopped_sent + (16 << 10) : 4 << 20;
      for (std::size_t i = 0; i < stopped; ++i) {
        peer_t& peer = sender(add_pair(options));
        writes_in_background(peer, std::to_string(peer.seq++) + " STOP T" + std::to_string(stopped_size) + "\r\n" +
                                       stack_test::pattern(stopped_sent, 1));
      }
      ASSERT_TRUE(test_support::eventually([&] { return budget->used() == stopped * stopped_sent; })) << budget->used();

      switch (c.kind) {
        case shape::drip:
        case shape::two_drips: {
          const bool two = c.kind == shape::two_drips;
          for (int i = 0; i < (two ? 2 : 1); ++i) {
            peer_t& peer = sender(add_pair(options));
            drips(peer, std::to_string(peer.seq++) + " DRIP T1000\r\n" + std::string(1000, 'd'),
                  milliseconds(two ? 150 : 40));
          }
          ASSERT_TRUE(test_support::eventually([&] { return budget->used() > stopped * stopped_sent; }));
          break;
        }
        case shape::near_their_ends:
          break;
        case shape::parked_unread:
        case shape::parked_read_slowly: {
          pair_t& pair = add_pair(options);
          receiver(pair).socket.set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
          peer_t& peer = sender(pair);
          writes_in_background(peer,
                               std::to_string(peer.seq++) + " " + with_body("PARK", stack_test::pattern(4 << 20, 3)));
          // Handed on whole: its last byte was received.
          const std::string header = receiver(pair).line();
          ASSERT_NE(std::string::npos, header.find(" PARK T")) << header;
          if (c.kind == shape::parked_read_slowly) reads_slowly(receiver(pair), 16 << 10, milliseconds(200));
          break;
        }
      }

      pair_t& pair = add_pair(options);
      peer_t& from = sender(pair);
      writes_in_background(from, std::to_string(from.seq++) + " " + with_body("HONEST", honest));
      const std::string got = receiver(pair).command();
      EXPECT_NE(std::string::npos, got.find(" HONEST T1048576\r\n")) << got.substr(0, 40);
      EXPECT_TRUE(got.size() > honest.size() && got.compare(got.size() - honest.size() - 2, honest.size(), honest) == 0)
          << got.size();
      end_case();
    }
  }
}

// A body that holds budget bytes while another waits, and receives less than the min pace, ends its pair with one
// error line that names its link and its command; the waiting body then comes through.
TEST_F(budget_turn, a_body_below_the_min_pace_while_another_waits_ends_its_pair_with_one_error_line) {
  start();
  // The turn stays with its holder all along: only the min pace takes its bytes back.
  static const auto budget = std::make_shared<body_budget_t>(64 << 10, std::chrono::minutes(10));
  io::proto::text_protocol_layer_options options;
  options.body_budget = budget;
  options.body_min_pace_time = boost::posix_time::milliseconds(300);
  pair_t& slow = add_pair(options);
  const std::string link = ":" + std::to_string(slow.agent.socket.local_endpoint().port());
  slow.agent.writes(std::to_string(slow.agent.seq++) + " SLOW T1048576\r\n" + std::string(200 << 10, 's'));
  ASSERT_TRUE(test_support::eventually([&] { return budget->used() == (200u << 10); })) << budget->used();

  pair_t& waiting = add_pair(options);
  const std::string waiting_command =
      std::to_string(waiting.agent.seq++) + " " + with_body("WAITS", std::string(100000, 'w'));
  waiting.agent.writes(waiting_command.substr(0, 50000));
  EXPECT_TRUE(slow.agent.closed());
  EXPECT_TRUE(slow.server.closed());
  const std::vector<std::string> errors = lines_with(log, "while other bodies waited for the budget");
  ASSERT_EQ(1u, errors.size());
  EXPECT_TRUE(log_capture_t::ends_with(errors.back(), link +
                                                          ": Violation: command SLOW body received less than 65536 "
                                                          "bytes in 300 ms while other bodies waited for the budget"))
      << errors.back();
  EXPECT_NE(std::string::npos, errors.back().find(" ERR ")) << errors.back();
  waiting.agent.writes(waiting_command.substr(50000));
  const std::string relayed = waiting.server.command();
  EXPECT_NE(std::string::npos, relayed.find(" WAITS T100000\r\n")) << relayed.substr(0, 40);
  EXPECT_EQ(100000u + 2, relayed.size() - relayed.find("\r\n") - 2);
}

// Bodies parked in front of a peer that reads nothing stay charged until written: once the bodies held pass the
// budget by the overdraft, the body that holds the turn reads no further, so memory stays within the budget and one
// body, until the parked one is written.
TEST_F(budget_turn, bodies_held_never_pass_the_budget_by_more_than_one_body) {
  start();
  constexpr std::uint64_t limit = 1 << 20;
  constexpr std::uint64_t overdraft = 16 << 20;
  static const auto budget =
      std::make_shared<body_budget_t>(limit, milliseconds(100), body_budget_t::default_useful_pace, overdraft);
  io::proto::text_protocol_layer_options options;
  options.body_budget = budget;
  // Far more than the socket buffers on the way hold, so it waits, charged, in front of its peer.
  const std::string parked_body = stack_test::pattern(12 << 20, 4);
  pair_t& parked = add_pair(options);
  parked.server.socket.set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
  writes_in_background(parked.agent, std::to_string(parked.agent.seq++) + " " + with_body("PARK", parked_body));
  const std::string header = parked.server.line();
  ASSERT_NE(std::string::npos, header.find(" PARK T")) << header;

  const std::string honest_body = stack_test::pattern(8 << 20, 5);
  pair_t& honest = add_pair(options);
  writes_in_background(honest.agent, std::to_string(honest.agent.seq++) + " " + with_body("HONEST", honest_body));
  ASSERT_TRUE(test_support::eventually([&] { return budget->used() >= limit + overdraft; })) << budget->used();
  // What must not happen is given a while: the honest body waits, and the bytes held stay at the ceiling.
  EXPECT_EQ("", honest.server.within(quiet));
  EXPECT_LE(budget->used(), limit + overdraft + 2 * body_budget_t::spent_read_window);

  EXPECT_TRUE(parked.server.reads(parked_body.size() + 2) == parked_body + "\r\n");
  const std::string relayed = honest.server.command();
  EXPECT_TRUE(relayed.size() > honest_body.size() &&
              relayed.compare(relayed.size() - honest_body.size() - 2, honest_body.size(), honest_body) == 0)
      << relayed.size();
}

}  // namespace
