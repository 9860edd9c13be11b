#include "proxy/listener.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/variant/get.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/detail/spec_parser.h"
#include "io/pool.h"
#include "proxy/patience.h"
#include "proxy/proxy_connection.h"
#include "tests/support/byte_streams.h"
#include "tests/support/eventually.h"
#include "tests/support/fd_reads.h"
#include "tests/support/socket_limits.h"

namespace {

using boost::asio::ip::tcp;
using test_support::eventually;
using namespace std::chrono_literals;

// A fake server: a loopback acceptor whose accepted links the test reads and writes directly.
struct fake_server_t {
  explicit fake_server_t(boost::asio::io_context& loop, int backlog = tcp::acceptor::max_listen_connections)
      : acceptor(loop) {
    const tcp::endpoint any_port(boost::asio::ip::address_v4::loopback(), 0);
    acceptor.open(any_port.protocol());
    acceptor.bind(any_port);
    acceptor.listen(backlog);
    acceptor.non_blocking(true);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  // The next link the proxy opened here, or an empty pointer when none comes within wait.
  std::shared_ptr<tcp::socket> accept(std::chrono::milliseconds wait = test_support::generous) {
    auto link = std::make_shared<tcp::socket>(acceptor.get_executor());
    const bool came = eventually(
        [&] {
          boost::system::error_code error;
          acceptor.accept(*link, error);
          return !error;
        },
        wait);
    return came ? link : nullptr;
  }

  tcp::acceptor acceptor;
};

// The link's peer closed it: a read ends without data.
bool closed_by_peer(tcp::socket& link) {
  return test_support::read_for(link.native_handle(), proxy_test::patient).empty();
}

// Bytes in the socket's receive queue that nobody has read yet.
int bytes_waiting(tcp::socket& socket) {
  int count = 0;
  return ::ioctl(socket.native_handle(), FIONREAD, &count) == 0 ? count : -1;
}

// Bytes the socket sent that its peer has not acknowledged: its peer's receive window is closed.
int bytes_unacknowledged(tcp::socket& socket) {
  int count = 0;
  return ::ioctl(socket.native_handle(), SIOCOUTQ, &count) == 0 ? count : -1;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

class listener_fixture : public ::testing::Test {
 protected:
  void listen(const std::vector<std::string>& forwards) {
    config_t::listen_t element;
    element.server = io::parse_server_spec(test_loop, "ip(127.0.0.1),port(0)");
    element.forwards.set_capacity(forwards.size());
    for (const std::string& forward : forwards) element.forwards.push_back(forward);
    listener = boost::make_shared<listener_t>(pool.io_service(), element, boost::shared_ptr<cache::cache_t>());
    listener->start_accept();
  }

  std::shared_ptr<tcp::socket> agent_connects() {
    auto agent = std::make_shared<tcp::socket>(test_loop);
    agent->connect(boost::get<tcp::endpoint>(listener->local_endpoint()));
    return agent;
  }

  // An agent and its server link, both raw with no filter of the proxy's, so that the pair splices: encryption
  // offered both ways.
  void join_raw(fake_server_t& server, std::shared_ptr<tcp::socket>& agent, std::shared_ptr<tcp::socket>& link) {
    agent = agent_connects();
    link = server.accept();
    ASSERT_TRUE(link);
    const std::string protocol = "PROTOCOL 3 0 CRYPT\r\n";
    boost::asio::write(*agent, boost::asio::buffer("0 " + protocol));
    ASSERT_EQ("0 " + protocol, test_support::read_for(link->native_handle(), proxy_test::patient, 2 + protocol.size()));
    const std::string answer = "0 " + protocol + "1 AUTHORIZE OK\r\n";
    boost::asio::write(*link, boost::asio::buffer(answer));
    ASSERT_EQ(answer, test_support::read_for(agent->native_handle(), proxy_test::patient, answer.size()));
  }

  bool set_size_becomes(std::size_t size) {
    return eventually([&] { return listener->connection_count() == size; });
  }

  boost::asio::io_context test_loop;
  io::pool pool{2, "thr"};
  boost::shared_ptr<listener_t> listener;
};

TEST_F(listener_fixture, agents_are_joined_to_the_forward_targets_in_turn) {
  fake_server_t first(test_loop), second(test_loop);
  listen({first.address(), second.address()});
  std::vector<std::shared_ptr<tcp::socket>> agents, links;
  for (fake_server_t* expected : {&first, &second, &first}) {
    agents.push_back(agent_connects());
    links.push_back(expected->accept());
    ASSERT_TRUE(links.back()) << "agent " << agents.size() << " was not joined to the expected server";
  }
  EXPECT_FALSE(second.accept(200ms)) << "the third agent went to the second server";
  EXPECT_TRUE(set_size_becomes(3));
}

TEST_F(listener_fixture, a_forward_target_that_does_not_parse_costs_its_agent_only) {
  fake_server_t server(test_loop);
  listen({"127.0.0.1:99999", server.address()});
  std::vector<std::shared_ptr<tcp::socket>> served, links;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto refused = agent_connects();
    EXPECT_TRUE(closed_by_peer(*refused));
    served.push_back(agent_connects());
    links.push_back(server.accept());
    EXPECT_TRUE(links.back()) << "the next agent gets the next target";
  }
  EXPECT_TRUE(set_size_becomes(2));
}

TEST_F(listener_fixture, an_unreachable_server_closes_the_agent_without_a_byte) {
  std::string gone;
  {
    fake_server_t closed(test_loop);
    gone = closed.address();
  }
  listen({gone});
  auto agent = agent_connects();
  EXPECT_TRUE(closed_by_peer(*agent));
  EXPECT_TRUE(set_size_becomes(0));
}

// The accept queue of a zero-backlog acceptor holds one link; while a filler sits in it, the proxy's connect waits
// for the kernel's next handshake attempt, about a second later.
TEST_F(listener_fixture, the_agent_is_not_read_before_its_server_link_is_up) {
  fake_server_t slow(test_loop, 0);
  tcp::socket filler(test_loop);
  filler.connect(slow.acceptor.local_endpoint());
  listen({slow.address()});
  auto agent = agent_connects();
  boost::asio::write(*agent, boost::asio::buffer(std::string("0 PROTOCOL 3 0 COMP\r\n")));
  agent->close();
  ASSERT_TRUE(set_size_becomes(1));
  // A silence, in which the agent's close would be seen.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(1u, listener->connection_count()) << "the agent's close was seen before the server link was up";

  auto queued = slow.accept();
  ASSERT_TRUE(queued);
  auto link = slow.accept();
  ASSERT_TRUE(link) << "the proxy's server link never came up";
  // What the agent sent meanwhile waited in its socket and is relayed now, and its close follows it; the pair ends
  // once the server has ended its side too.
  const std::string relayed = "0 PROTOCOL 3 0 COMP\r\n";
  EXPECT_EQ(relayed, test_support::read_for(link->native_handle(), proxy_test::patient, relayed.size()));
  EXPECT_TRUE(closed_by_peer(*link));
  EXPECT_EQ(1u, listener->connection_count()) << "the pair ended while the server's side was still open";
  link->close();
  EXPECT_TRUE(set_size_becomes(0));
}

TEST_F(listener_fixture, either_side_closing_ends_the_pair_and_frees_every_descriptor) {
  fake_server_t server(test_loop);
  listen({server.address()});
  // The pool, the listener and the fake server have all their descriptors by now.
  const std::size_t before = open_descriptors();
  for (int round = 0; round < 200; ++round) {
    auto agent = agent_connects();
    auto link = server.accept();
    ASSERT_TRUE(link);
    const bool agent_leaves = round % 2 == 0;
    tcp::socket& leaving = agent_leaves ? *agent : *link;
    tcp::socket& staying = agent_leaves ? *link : *agent;
    leaving.close();
    // The end is passed on as an end; the pair goes once the other peer has closed too.
    ASSERT_TRUE(closed_by_peer(staying)) << "round " << round;
    staying.close();
  }
  EXPECT_TRUE(set_size_becomes(0));
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }))
      << open_descriptors() << " descriptors open, " << before << " before";
}

// Pairs leave in an order of their own; the ones that stay keep relaying and leave in their turn.
TEST_F(listener_fixture, pairs_leave_in_any_order_and_the_rest_stay_joined) {
  fake_server_t server(test_loop);
  listen({server.address()});
  std::vector<std::shared_ptr<tcp::socket>> agents, links;
  for (int i = 0; i < 5; ++i) {
    agents.push_back(agent_connects());
    links.push_back(server.accept());
    ASSERT_TRUE(links.back());
    // Raw from here on, so that any bytes go through.
    const std::string authorize = "0 AUTHORIZE OK\r\n";
    boost::asio::write(*links.back(), boost::asio::buffer(authorize));
    ASSERT_EQ(authorize, test_support::read_for(agents.back()->native_handle(), proxy_test::patient, authorize.size()));
  }
  ASSERT_TRUE(set_size_becomes(5));
  std::size_t left = 5;
  for (int leaving : {1, 4, 0, 3, 2}) {
    SCOPED_TRACE(leaving);
    agents[leaving]->close();
    ASSERT_TRUE(closed_by_peer(*links[leaving]));
    links[leaving]->close();
    ASSERT_TRUE(set_size_becomes(--left));
    for (int other = 0; other < 5; ++other) {
      if (!agents[other]->is_open()) continue;
      const std::string line = "ping " + std::to_string(other) + "\n";
      boost::asio::write(*agents[other], boost::asio::buffer(line));
      EXPECT_EQ(line, test_support::read_for(links[other]->native_handle(), proxy_test::patient, line.size()))
          << "pair " << other;
    }
  }
}

TEST_F(listener_fixture, destroying_the_listener_closes_both_links_of_every_pair) {
  fake_server_t server(test_loop);
  listen({server.address()});
  auto agent = agent_connects();
  auto link = server.accept();
  ASSERT_TRUE(link);
  ASSERT_TRUE(set_size_becomes(1));
  listener.reset();
  EXPECT_TRUE(closed_by_peer(*agent));
  EXPECT_TRUE(closed_by_peer(*link));
}

// A stop that comes while agents are still being accepted: a pair whose start is under way on the accept thread is
// stopped once that start is done, never in the middle of it, and every pair the stop names goes.
TEST_F(listener_fixture, a_stop_while_agents_arrive_ends_every_pair_it_names) {
  fake_server_t server(test_loop);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    listen({server.address()});
    std::atomic<bool> arriving{true};
    boost::asio::io_context agents_loop;
    std::vector<std::shared_ptr<tcp::socket>> agents;
    std::thread arrivals([&] {
      for (int i = 0; i < 40 && arriving; ++i) {
        auto agent = std::make_shared<tcp::socket>(agents_loop);
        boost::system::error_code error;
        agent->connect(boost::get<tcp::endpoint>(listener->local_endpoint()), error);
        if (!error) agents.push_back(agent);
      }
    });
    ASSERT_TRUE(eventually([&] { return listener->connection_count() > 0; }));
    const std::vector<boost::weak_ptr<proxy_connection_t>> stopped = listener->stop();
    arriving = false;
    arrivals.join();
    EXPECT_FALSE(stopped.empty());
    for (const auto& pair : stopped) EXPECT_TRUE(eventually([&] { return pair.expired(); }));
    listener.reset();
    // The server links the proxy opened meanwhile are closed with their pairs.
    while (const auto link = server.accept(50ms)) {
    }
  }
}

// A raw pair whose agent does not read: the server link stops being read once the agent link's output passes its
// mark, so the server cannot push more than the sockets' buffers and the mark; nothing is lost when the agent reads.
TEST_F(listener_fixture, a_slow_agent_stops_the_reading_of_its_server_link) {
  fake_server_t server(test_loop);
  listen({server.address()});
  auto agent = agent_connects();
  auto link = server.accept();
  ASSERT_TRUE(link);
  const std::string authorize = "0 AUTHORIZE OK\r\n";
  boost::asio::write(*link, boost::asio::buffer(authorize));
  ASSERT_EQ(authorize, test_support::read_for(agent->native_handle(), proxy_test::patient, authorize.size()));

  // What the proxy may hold stays below two links' worth of socket buffers, the mark and a pipe; the server offers
  // more than that, from a thread of its own, while the test watches the count.
  const std::size_t held_at_most = 2 * test_support::loopback_link_capacity() + (4u << 20);
  const std::string offered(held_at_most + (4u << 20), 'x');
  std::atomic<std::uint64_t> written{0};
  auto server_writes = std::async(std::launch::async, [&] {
    return test_support::write_all(link->native_handle(), offered, proxy_test::patient, &written);
  });
  // Bytes reach the agent's socket first, so the proxy relayed before anything stopped it.
  ASSERT_TRUE(eventually([&] { return bytes_waiting(*agent) > 0; })) << "nothing reached the agent";
  ASSERT_TRUE(test_support::settles(written));
  EXPECT_LT(written.load(), held_at_most) << "the proxy kept reading the server while the agent took nothing";

  std::size_t received = 0;
  while (received < offered.size()) {
    const std::string got =
        test_support::read_for(agent->native_handle(), proxy_test::patient, offered.size() - received);
    ASSERT_FALSE(got.empty()) << received << " of " << offered.size() << " bytes arrived";
    received += got.size();
  }
  EXPECT_TRUE(server_writes.get()) << "the server's writes did not go on once the agent read";
}

}  // namespace

// Raw pairs splice through pipes that go back to the listener's pool once a direction has nothing to move: idle
// pairs hold only their sockets, and the pipes are used again by later transfers.
TEST_F(listener_fixture, spliced_pairs_hold_no_pipe_while_idle) {
  fake_server_t server(test_loop);
  listen({server.address()});
  const std::size_t before = open_descriptors();
  constexpr int pairs = 3;
  std::vector<std::shared_ptr<tcp::socket>> agents, links;
  for (int round = 0; round < 2; ++round) {
    for (int index = 0; index < pairs; ++index) {
      std::shared_ptr<tcp::socket> agent, link;
      join_raw(server, agent, link);
      ASSERT_FALSE(HasFatalFailure());
      agents.push_back(agent);
      links.push_back(link);
    }
    for (int index = 0; index < pairs; ++index) {
      const std::string up = test_support::noise(4 << 20, 2 * index + round);
      const std::string down = test_support::noise(4 << 20, 2 * index + round + 100);
      tcp::socket& agent = *agents[round * pairs + index];
      tcp::socket& link = *links[round * pairs + index];
      auto agent_writes = std::async(
          std::launch::async, [&] { return test_support::write_all(agent.native_handle(), up, proxy_test::patient); });
      auto link_writes = std::async(
          std::launch::async, [&] { return test_support::write_all(link.native_handle(), down, proxy_test::patient); });
      auto link_hears = std::async(std::launch::async, [&] {
        return test_support::read_for(link.native_handle(), proxy_test::patient, up.size());
      });
      EXPECT_TRUE(test_support::same_bytes(
          down, test_support::read_for(agent.native_handle(), proxy_test::patient, down.size())));
      EXPECT_TRUE(test_support::same_bytes(up, link_hears.get()));
      EXPECT_TRUE(agent_writes.get());
      EXPECT_TRUE(link_writes.get());
    }
    // Four sockets per pair (two of the test's, two of the proxy's) and the pool's idle pipes, nothing else: the
    // loop's socket watch was made with the loop.
    const std::size_t sockets = 4 * agents.size();
    EXPECT_TRUE(eventually([&] {
      const std::size_t idle_pipes = listener->pipe_pool()->idle();
      return idle_pipes > 0 && open_descriptors() == before + sockets + 2 * idle_pipes;
    })) << open_descriptors()
        << " descriptors open, " << before << " before, " << listener->pipe_pool()->idle() << " pipes idle";
  }
  // Two transfers at a time at most each way: the second round took the first round's pipes again.
  EXPECT_LE(listener->pipe_pool()->idle(), std::size_t{2});
}

// A transfer that fills its pipe grows it within the pool's page allowance, and every byte still arrives. The server
// reads nothing until the agent has written everything, or more than a pipe's worth backs up behind the proxy's full
// socket, so that the source holds more than a pipe once it does; a writer that only paused leaves no such backlog.
TEST_F(listener_fixture, a_spliced_transfer_that_fills_its_pipe_grows_it) {
  fake_server_t server(test_loop);
  listen({server.address()});
  const std::size_t allowance = listener->pipe_pool()->allowance().left();
  std::shared_ptr<tcp::socket> agent, link;
  join_raw(server, agent, link);
  ASSERT_FALSE(HasFatalFailure());
  const std::string up = test_support::noise(16 << 20, 7);
  std::atomic<std::uint64_t> written{0};
  auto agent_writes = std::async(std::launch::async, [&] {
    return test_support::write_all(agent->native_handle(), up, proxy_test::patient, &written);
  });
  ASSERT_TRUE(
      eventually([&] { return written == up.size() || bytes_unacknowledged(*agent) > (1 << 16); }, proxy_test::patient))
      << "the agent's writes never stalled";
  EXPECT_TRUE(
      test_support::same_bytes(up, test_support::read_for(link->native_handle(), proxy_test::patient, up.size())));
  EXPECT_TRUE(agent_writes.get());
  EXPECT_LT(listener->pipe_pool()->allowance().left(), allowance) << "no pipe grew";
  // The grown pipe waits in the pool, keeping its pages, and the next transfer takes it first.
  EXPECT_TRUE(eventually([&] { return listener->pipe_pool()->idle() > 0; }));
  auto taken = listener->pipe_pool()->take();
  EXPECT_EQ(io::splice_pipe_pool::grown_capacity, taken->capacity());
  listener->pipe_pool()->give_back(std::move(taken));
}
