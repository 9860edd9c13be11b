#include "bench/bodies_holders.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "bench/bodies_lists.h"

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;

// Short enough for a stop to be seen soon.
constexpr int look_again_ms = 50;
// 28 bytes with the first command's number and the body's byte.
const char* const held_list = "hold";

// Drops what the program sent an agent that never reads it (a "PING"); false once the link has ended.
bool still_open(int fd) {
  char scratch[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got > 0) continue;
    return got < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

}  // namespace

std::string request_holders::opening(stall_peer& agent, std::uint64_t announced) {
  return header_of(agent, "ARQ_UPDATE", held_list, announced) + "h";
}

body_pair& request_holders::connect() {
  body_pair& pair = pairs_.add(false);
  // A few bytes into an empty socket: they go at once or the link is gone, which the watch then sees.
  put(pair.agent, opening(pair.agent, announced_), clock_type::now() + std::chrono::seconds(1));
  return pair;
}

void request_holders::start(std::size_t count, bool come_back) {
  count_ = count;
  for (std::size_t i = 0; i < count; ++i) holders_.push_back(&connect());
  if (come_back) thread_ = std::thread([this] { this->come_back(); });
}

void request_holders::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void request_holders::come_back() {
  std::vector<pollfd> waits;
  while (!stopping_) {
    waits.clear();
    for (body_pair* pair : holders_) waits.push_back(pollfd{pair->agent.socket.native_handle(), POLLIN | POLLRDHUP, 0});
    if (::poll(waits.data(), waits.size(), look_again_ms) <= 0) continue;
    for (std::size_t i = 0; i < waits.size() && !stopping_; ++i) {
      if (waits[i].revents == 0) continue;
      if (!(waits[i].revents & (POLLERR | POLLHUP | POLLRDHUP)) && still_open(waits[i].fd)) continue;
      boost::system::error_code ignored;
      holders_[i]->agent.socket.close(ignored);
      holders_[i]->server.socket.close(ignored);
      try {
        holders_[i] = &connect();
      } catch (const std::runtime_error&) {
        // The program takes no more agents: the ones left hold on.
        return;
      }
      ++comebacks_;
    }
  }
}

}  // namespace bench
