/*
 * Pairs an agent with the server link the program opens for it: the agent connects to the
 * program's port on loopback, and a non-blocking listener accepts the link, with poll waiting
 * between attempts until a shared deadline. The agent and server sides can then run the "PROTOCOL"
 * exchange and the server's "AUTHORIZE OK". Pairs are owned through unique_ptr, so a reference
 * from add stays valid as more pairs are added. The ended helpers probe sockets without blocking
 * and without consuming data.
 */
#include "bench/bodies_pairs.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace bench {

namespace {

using boost::asio::ip::tcp;

// The program opens a server link within this time of an agent's connect, and a pair authorises within it.
constexpr std::chrono::seconds link_wait{10};

}  // namespace

// The listener is non-blocking, so accept in add returns would_block instead of hanging, and the
// wait is left to poll with a timeout.
body_pairs::body_pairs(std::uint16_t proxy_port, std::uint16_t server_port)
    : servers_(io_), proxy_(boost::asio::ip::address_v4::loopback(), proxy_port) {
  const tcp::endpoint local(boost::asio::ip::address_v4::loopback(), server_port);
  servers_.open(local.protocol());
  servers_.set_option(tcp::acceptor::reuse_address(true));
  servers_.bind(local);
  servers_.listen(1024);
  servers_.non_blocking(true);
}

// Error codes are ignored so that closing an already broken socket cannot throw from the
// destructor.
body_pairs::~body_pairs() {
  boost::system::error_code ignored;
  for (const std::unique_ptr<body_pair>& pair : pairs_) {
    pair->agent.socket.close(ignored);
    pair->server.socket.close(ignored);
  }
}

body_pair& body_pairs::add(bool authorise) {
  pairs_.push_back(std::make_unique<body_pair>(io_));
  body_pair& pair = *pairs_.back();
  pair.agent.socket.connect(proxy_);
  const auto deadline = std::chrono::steady_clock::now() + link_wait;
  // would_block, try_again and interrupted only mean no link is ready yet; any other accept error
  // throws at once.
  for (;;) {
    boost::system::error_code error;
    servers_.accept(pair.server.socket, error);
    if (!error) break;
    if (error != boost::asio::error::would_block && error != boost::asio::error::try_again &&
        error != boost::asio::error::interrupted)
      throw std::runtime_error("accepting a server link failed: " + error.message());
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Truncated to whole milliseconds, so 0.4 ms left counts as none and throws rather than
    // polling with a zero timeout in a spin.
    if (left.count() <= 0) throw std::runtime_error("the program opened no server link for an agent");
    pollfd waited{servers_.native_handle(), POLLIN, 0};
    ::poll(&waited, 1, static_cast<int>(left.count()));
  }
  // Set explicitly, whatever mode the non-blocking acceptor leaves on the accepted socket.
  pair.server.socket.non_blocking(false);
  // The same deadline as the accept covers negotiation and authorisation, so the whole of add is
  // bounded by link_wait; authorise runs only when negotiate succeeded.
  if (authorise && !(negotiate(pair, deadline) && body_pairs::authorise(pair, deadline)))
    throw std::runtime_error("a pair did not authorise");
  return pair;
}

// The agent's line must be relayed to the server and the server's back to the agent, in that
// order; the lines' contents are not checked.
bool body_pairs::negotiate(body_pair& pair, stall_peer::deadline_t deadline) {
  const std::string protocol = "PROTOCOL 3 0 NONE\r\n";
  std::string line;
  return pair.agent.sends(protocol, deadline) && pair.server.line(line, deadline) &&
         pair.server.sends(protocol, deadline) && pair.agent.line(line, deadline);
}

bool body_pairs::authorise(body_pair& pair, stall_peer::deadline_t deadline) {
  if (!pair.server.sends("AUTHORIZE OK\r\n", deadline)) return false;
  // Commands the program relayed or sent before it (a "PING") are passed over.
  std::string got;
  // At most 64 commands are read; the leading space in the match skips the command's number.
  for (int passed = 0; passed < 64; ++passed) {
    if (!pair.agent.command(got, deadline)) return false;
    if (got.find(" AUTHORIZE OK\r\n") != std::string::npos) return true;
  }
  return false;
}

std::string body_pairs::header(stall_peer& peer, const std::string& name, std::uint64_t size) {
  // For example, seq 7, "REPORT" and 300 give "7 REPORT T300\r\n", and the peer's seq becomes 8.
  return std::to_string(peer.seq++) + " " + name + " T" + std::to_string(size) + "\r\n";
}

bool ended(int fd) {
  pollfd waited{fd, POLLIN | POLLRDHUP, 0};
  // A zero timeout means no wait: no event yet counts as not ended.
  if (::poll(&waited, 1, 0) <= 0) return false;
  if (waited.revents & (POLLERR | POLLHUP | POLLRDHUP)) return true;
  char byte;
  // A peeked byte leaves the data for later reads; 0 bytes means an orderly shutdown, and an error
  // other than EAGAIN or EINTR means a reset.
  const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
}

bool ended(body_pair& pair) {
  // The agent side is checked first; the server side is probed only when the agent side has not
  // ended.
  return ended(pair.agent.socket.native_handle()) || ended(pair.server.socket.native_handle());
}

std::size_t ended(const std::vector<body_pair*>& pairs) {
  return static_cast<std::size_t>(
      std::count_if(pairs.begin(), pairs.end(), [](body_pair* pair) { return ended(*pair); }));
}

}  // namespace bench
