/*
 * Checks that io::server accepts TCP, SPX and NetBIOS stream connections and hands each accepted
 * socket to the callback given to start. It also checks that the server logs its lifecycle, keeps
 * accepting after a throwing callback or a failed accept, and answers discovery datagrams on its
 * own port. Each test follows the same order: make_server parses a spec and creates the server on
 * a pool's io_service, start installs the callback, clients connect through connect_and_send, and
 * handed_sockets_t lets the test thread wait for the sockets that pool threads deliver. The
 * log_capture_t is created before the pool, so it records every line the pool threads write.
 */
#include "io/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/get.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/detail/spec_parser.h"
#include "io/log_capture.h"
#include "io/pool.h"
#include "kern/exception.h"
#include "support/eventually.h"
#include "support/socket_limits.h"

namespace {

using test_support::eventually;

// Only bounds a broken run: every wait here returns as soon as its condition holds.
constexpr std::chrono::seconds generous{20};

// The owner's side: keeps every socket the server hands over.
class handed_sockets_t {
 public:
  // Runs on a pool thread for each accepted connection. It stores a copy of the variant, whose
  // alternatives this file dereferences as pointers, and wakes every waiter.
  io::server::callback_type callback() {
    return [this](io::stream_socket_variant& socket) {
      std::lock_guard<std::mutex> guard(mutex_);
      sockets_.push_back(socket);
      changed_.notify_all();
    };
  }

  // False when fewer than count sockets arrived within generous. The predicate is checked under
  // the lock, so a notify between the check and the wait cannot be lost.
  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, generous, [&] { return sockets_.size() >= count; });
  }

  // Returns a copy, so the test can read the sockets without holding the lock while later
  // callbacks still append.
  std::vector<io::stream_socket_variant> sockets() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sockets_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<io::stream_socket_variant> sockets_;
};

// A client of any of the three stream kinds that connects and sends text at once.
boost::shared_ptr<void> connect_and_send(boost::asio::io_context& loop, const io::stream_endpoint_variant& to,
                                         const std::string& text) {
  // The protocol comes from the endpoint alternative, so the client socket matches the listener's
  // kind. Connect and write block, so loop never needs to run. The client is returned as
  // shared_ptr<void> only to keep it open until the test drops it.
  return boost::apply_visitor(
      [&](const auto& endpoint) -> boost::shared_ptr<void> {
        using protocol = typename std::decay_t<decltype(endpoint)>::protocol_type;
        auto socket = boost::make_shared<typename protocol::socket>(loop);
        socket->connect(endpoint);
        boost::asio::write(*socket, boost::asio::buffer(text));
        return socket;
      },
      to);
}

// Blocks until exactly size bytes have arrived; boost::asio::read throws if the stream ends first.
std::string read_text(io::stream_socket_variant& socket, std::size_t size) {
  return boost::apply_visitor(
      [&](auto& stream) {
        std::string text(size, '\0');
        boost::asio::read(*stream, boost::asio::buffer(&text[0], size));
        return text;
      },
      socket);
}

int count_lines(const log_capture_t& log, const std::string& start, const std::string& end) {
  const std::vector<std::string> lines = log.lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(start) != std::string::npos && log_capture_t::ends_with(line, end);
  }));
}

// Throws boost::system::system_error when the endpoint cannot be bound, which the port-sharing
// tests rely on.
boost::shared_ptr<io::server> make_server(io::pool& pool, const std::string& spec) {
  return io::server::create(pool.io_service(), io::parse_server_spec(pool.io_service(), spec), false);
}

// alternative is the index that stream_socket_variant::which() must report for this family; name
// is the endpoint text in the server's log prefix.
struct family_case {
  const char* spec;
  int alternative;
  const char* name;
};

TEST(server, accepts_on_every_family_and_hands_each_connection_to_its_owner) {
  // free ports everywhere: port 0, socket 0, and the NetBIOS name of port 0
  const family_case cases[] = {
      {"ip(127.0.0.1),port(0)", 0, "tcp/127.0.0.1:0"},
      {"ipx(),port(0)", 1, "spx/00000000.000000000000:0"},
      {"netbios(*0)", 2, "nbs/*0:23:0"},
  };
  for (const family_case& c : cases) {
    SCOPED_TRACE(c.spec);
    log_capture_t log;
    io::pool pool(2, "thr");
    // the handed sockets live on the pool's loop: they must go before it
    handed_sockets_t owner;
    boost::shared_ptr<io::server> server = make_server(pool, c.spec);
    server->start(owner.callback());
    const std::string prefix = std::string("[Server] ") + c.name + ": ";
    EXPECT_GE(log.find_ending(prefix + "Started listen"), 0);

    // This loop is never run: the clients only use blocking calls.
    boost::asio::io_context loop;
    std::vector<boost::shared_ptr<void>> clients;
    for (const char* text : {"c0", "c1", "c2"})
      clients.push_back(connect_and_send(loop, server->local_endpoint(), text));
    ASSERT_TRUE(owner.wait_for(3));

    std::set<std::string> received;
    for (io::stream_socket_variant& socket : owner.sockets()) {
      // Each accepted socket must have the alternative of its listener's family.
      EXPECT_EQ(c.alternative, socket.which());
      const int descriptor = boost::apply_visitor([](auto& accepted) { return accepted->native_handle(); }, socket);
      EXPECT_TRUE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC) << "accepted sockets must not leak into children";
      // Each client sent two bytes. They go into a set because the order in which connections are
      // handed over is not fixed.
      received.insert(read_text(socket, 2));
    }
    EXPECT_EQ((std::set<std::string>{"c0", "c1", "c2"}), received);
    EXPECT_EQ(3u, server->accepted_connections());
    EXPECT_EQ(3, count_lines(log, prefix + "New connection <", "> accepted"));
    // No spec here asks for discovery, so both counters stay at zero.
    EXPECT_EQ(0u, server->discovery_bytes_sent());
    EXPECT_EQ(0u, server->discovery_bytes_received());

    // released with an accept pending: it goes quietly
    server.reset();
    // Polled, because the "dead" line may be written on a pool thread after reset returns.
    EXPECT_TRUE(eventually([&] { return log.find_ending(prefix + "dead") >= 0; }));
    EXPECT_EQ(0, count_lines(log, "[Server]", "failed"));
  }
}

TEST(server, refuses_an_empty_callback) {
  log_capture_t log;
  io::pool pool(1, "thr");
  boost::shared_ptr<io::server> server = make_server(pool, "ip(127.0.0.1),port(0)");
  try {
    server->start(io::server::callback_type());
    FAIL() << "an empty callback was taken";
  } catch (const BUG_exception_shell_t& e) {
    EXPECT_STREQ("callback type for server cannot be empty", e.what());
  }
  EXPECT_EQ(-1, log.find_ending("Started listen"));
}

TEST(server, goes_on_accepting_after_a_callback_throws) {
  log_capture_t log;
  io::pool pool(1, "thr");
  handed_sockets_t owner;
  bool refused_once = false;
  io::server::callback_type keep = owner.callback();
  boost::shared_ptr<io::server> server = make_server(pool, "ip(127.0.0.1),port(0)");
  // The first connection's callback throws and the second one's is handed to owner, so owner waits
  // for one socket while the server counts two.
  server->start([&](io::stream_socket_variant& socket) {
    if (!refused_once) {
      refused_once = true;
      throw std::runtime_error("owner refused");
    }
    keep(socket);
  });

  boost::asio::io_context loop;
  auto first = connect_and_send(loop, server->local_endpoint(), "a");
  auto second = connect_and_send(loop, server->local_endpoint(), "b");
  ASSERT_TRUE(owner.wait_for(1));
  EXPECT_EQ(2u, server->accepted_connections());
  // the I/O thread reports the failure, one cause a line
  const int failure = log.find_ending("[Pool] Thread failed because of ");
  ASSERT_GE(failure, 0);
  // The failure line is followed by one line per cause; the exception's message comes next,
  // indented by two spaces.
  EXPECT_TRUE(log_capture_t::ends_with(log.lines().at(failure + 1), "  owner refused"));
}

using test_support::descriptor_limit_t;

TEST(server, retries_a_failed_accept_after_a_pause_instead_of_stopping) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks read memory through a pipe; with every descriptor taken they report sound
  // objects as broken.
  GTEST_SKIP() << "needs descriptors that this test uses up";
#endif
  log_capture_t log;
  io::pool pool(1, "thr");
  handed_sockets_t owner;
  boost::shared_ptr<io::server> server = make_server(pool, "ip(127.0.0.1),port(0)");
  server->start(owner.callback());

  boost::asio::io_context loop;
  boost::asio::ip::tcp::socket client(loop);
  // Opened before the limit takes effect, since opening the client needs a descriptor of its own.
  client.open(boost::asio::ip::tcp::v4());
  {
    descriptor_limit_t limit;
    // the connection waits in the backlog while the server has no descriptor to take it with
    client.connect(boost::get<boost::asio::ip::tcp::endpoint>(server->local_endpoint()));
    // Polls until the server logs an accept failure for want of descriptors.
    const bool failed = eventually([&] {
      return count_lines(log, "[Server] tcp/127.0.0.1:0: Accept operation failed because of ", "Too many open files") >
             0;
    });
    // Restored before the assertion, so the retry that follows can get a descriptor.
    limit.restore();
    ASSERT_TRUE(failed);
  }
  ASSERT_TRUE(owner.wait_for(1)) << "accepting never resumed";
  EXPECT_GE(log.find_ending("[Server] tcp/127.0.0.1:0: Retry accept in 1 second(s)"), 0);
  EXPECT_EQ(1u, server->accepted_connections());
  EXPECT_EQ(-1, log.find_ending("Abort future accept operations"));
}

TEST(server, two_listeners_never_share_a_port) {
  log_capture_t log;
  io::pool pool(1, "thr");
  boost::shared_ptr<io::server> first = make_server(pool, "ip(127.0.0.1),port(0)");
  const auto port = boost::get<boost::asio::ip::tcp::endpoint>(first->local_endpoint()).port();
  // Binding a second listener to a port that is already listening must throw system_error.
  EXPECT_THROW(make_server(pool, "ip(127.0.0.1),port(" + std::to_string(port) + ")"), boost::system::system_error);
}

// A server at a port the system picks, then the second one asked for at the same port: with another port again
// when the second finds its port taken (by another process, for a family or a protocol the first does not hold).
// Empty pointers when the second fails for another reason, as on a host without IPv6.
std::pair<boost::shared_ptr<io::server>, boost::shared_ptr<io::server>> servers_sharing_a_port(
    io::pool& pool, const std::string& first_address, const std::string& second_address,
    const std::string& second_rest) {
  // Each attempt gets a fresh system-picked port. Only address_in_use leads to another try; any
  // other error breaks out and returns the pair of empty pointers. The first server of a failed
  // attempt is released at the end of its iteration.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const boost::shared_ptr<io::server> first = make_server(pool, first_address + ",port(0)");
    const auto port = boost::get<boost::asio::ip::tcp::endpoint>(first->local_endpoint()).port();
    try {
      return {first, make_server(pool, second_address + ",port(" + std::to_string(port) + ")" + second_rest)};
    } catch (const boost::system::system_error& error) {
      if (error.code() != boost::asio::error::address_in_use) break;
    }
  }
  return {};
}

TEST(server, an_ipv4_and_an_ipv6_listen_endpoint_share_a_port_and_each_hears_its_own_family_only) {
  namespace ip = boost::asio::ip;
  log_capture_t log;
  io::pool pool(2, "thr");
  handed_sockets_t four, six;
  // Only the IPv6 listener answers discovery requests: IPv4 ones must find no one.
  const auto servers = servers_sharing_a_port(pool, "ip(127.0.0.1)", "ip([])", ",name(Six),discovery()");
  if (!servers.second) GTEST_SKIP() << "no IPv6 on this host";
  const boost::shared_ptr<io::server> v4 = servers.first, v6 = servers.second;
  const unsigned short port = boost::get<ip::tcp::endpoint>(v4->local_endpoint()).port();
  v4->start(four.callback());
  v6->start(six.callback());

  boost::asio::io_context loop;
  auto client4 = connect_and_send(loop, ip::tcp::endpoint(ip::address_v4::loopback(), port), "4");
  auto client6 = connect_and_send(loop, ip::tcp::endpoint(ip::address_v6::loopback(), port), "6");
  ASSERT_TRUE(four.wait_for(1));
  ASSERT_TRUE(six.wait_for(1));
  EXPECT_EQ("4", read_text(four.sockets().at(0), 1));
  EXPECT_EQ("6", read_text(six.sockets().at(0), 1));

  // Probes IPv6 first, then IPv4. Each probe is an empty datagram sent on a connected UDP socket
  // to the shared port.
  for (const ip::address& to : {ip::address(ip::address_v6::loopback()), ip::address(ip::address_v4::loopback())}) {
    SCOPED_TRACE(to.to_string());
    ip::udp::socket probe(loop);
    probe.connect(ip::udp::endpoint(to, port));
    probe.send(boost::asio::buffer(std::string()));
    char answer[64];
    // Starts as timed_out, so a receive that never completes within run_for shows up as a timeout.
    boost::system::error_code outcome = boost::asio::error::timed_out;
    std::size_t size = 0;
    probe.async_receive(boost::asio::buffer(answer), [&](const boost::system::error_code& error, std::size_t n) {
      outcome = error;
      size = n;
    });
    // The loop stopped when its last run ran out of work; restart is needed before it runs again.
    loop.restart();
    loop.run_for(generous);
    if (to.is_v6()) {
      ASSERT_FALSE(outcome) << outcome.message();
      EXPECT_EQ("Six", std::string(answer, size));
    } else {
      // the system's refusal comes back at once: nothing listens for IPv4 there
      EXPECT_EQ(boost::asio::error::connection_refused, outcome) << outcome.message();
    }
  }
}

TEST(server, owns_the_discovery_responder_its_descriptor_asks_for) {
  log_capture_t log;
  io::pool pool(1, "thr");
  // The listener and its responder share a port, free for both: one the system gave out a moment ago, and another
  // when something took it meanwhile.
  boost::shared_ptr<io::server> server;
  unsigned short port = 0;
  // The temporary server from make_server is released at the end of the statement, which frees its
  // port for the next one. Only address_in_use retries; any other error propagates.
  for (int attempt = 0; attempt < 100 && !server; ++attempt) {
    port =
        boost::get<boost::asio::ip::tcp::endpoint>(make_server(pool, "ip(127.0.0.1),port(0)")->local_endpoint()).port();
    try {
      server = make_server(pool, "ip(127.0.0.1),port(" + std::to_string(port) + "),name(Proxy-7),discovery()");
    } catch (const boost::system::system_error& error) {
      if (error.code() != boost::asio::error::address_in_use) throw;
    }
  }
  ASSERT_TRUE(server);

  boost::asio::io_context loop;
  boost::asio::ip::udp::socket probe(loop, boost::asio::ip::udp::v4());
  const boost::asio::ip::udp::endpoint responder(boost::asio::ip::address_v4::loopback(), port);
  char answer[64];
  // Both the empty request and "PROXY-7" must be answered with the configured name "Proxy-7".
  for (const std::string request : {"", "PROXY-7"}) {
    probe.send_to(boost::asio::buffer(request), responder);
    boost::asio::ip::udp::endpoint from;
    std::size_t size = 0;
    probe.async_receive_from(boost::asio::buffer(answer), from,
                             [&](const boost::system::error_code& error, std::size_t n) { size = error ? 0 : n; });
    loop.restart();
    loop.run_for(generous);
    ASSERT_EQ("Proxy-7", std::string(answer, size));
  }
  // Two replies of "Proxy-7" are 7 bytes each, giving 14 bytes sent. The counter is polled because
  // it may be updated after the probe has the reply. The 7 bytes received are the empty request
  // plus the 7 of "PROXY-7".
  EXPECT_TRUE(eventually([&] { return server->discovery_bytes_sent() == 14u; }));
  EXPECT_EQ(7u, server->discovery_bytes_received());

  server.reset();
  // The responder logs under its own prefix, which carries the real port rather than 0.
  const std::string responder_name = "[Discovery/Server] udp/127.0.0.1:" + std::to_string(port) + ": dead";
  EXPECT_TRUE(eventually([&] { return log.find_ending(responder_name) >= 0; }));
}

}  // namespace
