// bench_bodies unread: an honest update request beside agents that leave their answers unread while each holds an
// update request open.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bodies_holders.h"
#include "bench/bodies_lists.h"
#include "bench/bodies_requests.h"

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;

// Agents that take a few bytes of what arrived every so often, from a thread of their own, until they stop.
class slow_readers : boost::noncopyable {
 public:
  slow_readers(std::vector<int> fds, std::size_t bytes, clock_type::duration gap)
      : fds_(std::move(fds)), bytes_(bytes), gap_(gap), thread_([this] { run(); }) {}
  ~slow_readers() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::vector<char> scratch(bytes_);
    for (auto next = clock_type::now(); !stopping_; next += gap_) {
      for (int fd : fds_) {
        for (std::size_t taken = 0; taken < bytes_;) {
          const ssize_t got = ::recv(fd, scratch.data(), bytes_ - taken, MSG_DONTWAIT);
          if (got <= 0) break;
          taken += static_cast<std::size_t>(got);
        }
      }
      // In short sleeps, so that a stop is seen soon.
      while (!stopping_ && clock_type::now() < next + gap_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  const std::vector<int> fds_;
  const std::size_t bytes_;
  const clock_type::duration gap_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

int run_unread(const options& options, body_pairs& pairs) {
  const std::size_t count = options.number("agents", 256);
  const std::uint64_t file_bytes = options.number("file-bytes", 3 << 20);
  const std::size_t read_bytes = options.number("read-bytes", 16 << 10);
  const double read_gap = options.seconds("read-gap", 20);
  const clock_type::duration give_up = give_up_of(options, 40);
  const update_list honest_list = small_list("honest");
  const update_list list("unread", 1, 1, file_bytes);
  body_pair& honest = pair_holding(pairs, honest_list, honest_list.whole_mask(), setup_wait);
  std::vector<body_pair*> agents;
  std::vector<stall_peer*> servers;
  std::vector<int> fds;
  while (agents.size() < count) {
    agents.push_back(&pairs.add(true));
    servers.push_back(&agents.back()->server);
    fds.push_back(agents.back()->agent.socket.native_handle());
  }
  // The program learns the list, not its file, which the first request then downloads.
  if (hear_list(*agents.front(), list, clock_type::now() + setup_wait) < 0)
    throw std::runtime_error("the program did not relay the list");
  download_server serving(servers, list);

  // The request for the file and an update request held open behind it, in one write.
  const auto from = clock_type::now();
  for (body_pair* pair : agents) {
    std::string bytes = framed(pair->agent, "ARQ_UPDATE", list.name(), list.request());
    bytes += request_holders::opening(pair->agent);
    put(pair->agent, bytes, from + setup_wait);
  }
  slow_readers readers(fds, read_bytes,
                       std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(read_gap)));
  while (serving.served() == 0 && clock_type::now() < from + setup_wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double downloaded = serving.served() ? seconds_between(from, clock_type::now()) : -1;
  // The answers are under way and stuck.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const double answer = ask(honest, honest_list, honest_list.whole_mask(), give_up);
  readers.stop();
  serving.stop();
  std::printf("unread answer=%.3f agents=%zu downloads=%zu downloaded=%.3f agents_ended=%zu ended=%d\n", answer,
              agents.size(), serving.served(), downloaded, ended(agents), ended(honest) ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

}  // namespace bench
