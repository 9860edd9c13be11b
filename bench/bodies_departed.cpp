// bench_bodies departed: agents that leave in the middle of an update request held for an authorisation that never
// comes, and what the program then does with their server links.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bodies_lists.h"
#include "bench/bodies_requests.h"

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;

// How often the watch wakes to see whether it is over.
constexpr int look_again_ms = 50;

// How a server link the program let go of ended.
enum class link_end { open, reset, orderly };

// Takes what arrived on a server link that reads everything and answers nothing; what it then knows of its end.
link_end drained(int fd) {
  char scratch[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got == 0) return link_end::orderly;
    if (errno == EAGAIN || errno == EINTR) return link_end::open;
    return errno == ECONNRESET ? link_end::reset : link_end::orderly;
  }
}

// The agent leaves: an orderly end, or a reset (no linger) when asked. An orderly one keeps its socket, half-closed,
// so that nothing the program sends it later turns into a reset.
void leave(body_pair& pair, bool reset) {
  const int fd = pair.agent.socket.native_handle();
  if (!reset) {
    ::shutdown(fd, SHUT_WR);
    return;
  }
  const linger at_once{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
  boost::system::error_code ignored;
  pair.agent.socket.close(ignored);
}

}  // namespace

int run_departed(const options& options, body_pairs& pairs) {
  const std::size_t count = options.number("agents", 1000);
  const std::uint64_t announced = options.number("announced", 5000);
  const std::uint64_t sent = options.number("sent", 126);
  const bool reset = options.number("reset", 0) != 0;
  const clock_type::duration give_up = give_up_of(options, 60);

  // "PROTOCOL", the request's header and the first bytes of its body in one write; the servers answer nothing.
  std::vector<body_pair*> agents;
  const auto connecting = clock_type::now();
  for (std::size_t i = 0; i < count; ++i) {
    body_pair& pair = pairs.add(false);
    agents.push_back(&pair);
    std::string opening = std::to_string(pair.agent.seq++) + " PROTOCOL 3 0 NONE\r\n";
    opening += header_of(pair.agent, "ARQ_UPDATE", "departed", announced) + std::string(sent, 'd');
    put(pair.agent, opening, clock_type::now() + std::chrono::seconds(1));
  }
  // The caller counts the program's descriptors before and after the agents leave.
  std::printf("ready agents=%zu connected=%.3f\n", agents.size(), seconds_between(connecting, clock_type::now()));
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return 0;

  const auto from = clock_type::now();
  for (body_pair* pair : agents) leave(*pair, reset);
  std::vector<link_end> ends(agents.size(), link_end::open);
  std::size_t resets = 0, orderly = 0;
  double last = 0;
  std::vector<pollfd> waits;
  std::vector<std::size_t> waiting;
  while (resets + orderly < agents.size() && clock_type::now() < from + give_up) {
    waits.clear();
    waiting.clear();
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (ends[i] != link_end::open) continue;
      waits.push_back(pollfd{agents[i]->server.socket.native_handle(), POLLIN | POLLRDHUP, 0});
      waiting.push_back(i);
    }
    if (::poll(waits.data(), waits.size(), look_again_ms) <= 0) continue;
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (waits[i].revents == 0) continue;
      const link_end end = drained(waits[i].fd);
      if (end == link_end::open) continue;
      ends[waiting[i]] = end;
      ++(end == link_end::reset ? resets : orderly);
      last = seconds_between(from, clock_type::now());
    }
  }
  // seconds: until the last server link ended, when every one was reset.
  std::printf("departed agents=%zu resets=%zu orderly=%zu open=%zu seconds=%.3f last_end=%.3f\n", agents.size(), resets,
              orderly, agents.size() - resets - orderly, resets == agents.size() ? last : -1.0, last);
  std::fflush(stdout);
  // The links stay as they are until the caller has counted.
  std::getline(std::cin, line);
  return 0;
}

}  // namespace bench
