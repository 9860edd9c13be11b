// bench_budget: how long an honest body of 1 MiB takes through the program while cheap peers sit on the process-wide
// body budget. The program under test relays every agent to --server-port, where this process plays the server.
// First --holders pairs each send --held bytes of a body they never finish (the budget is spent), then one shape:
//   none     nothing more: the honest body's time with the budget spent by stopped bodies only
//   clean    no holders either: the honest body alone
//   drip     one more pair sends a small body one byte every 0.2 s
//   rotate   two more pairs send small bodies one byte every 0.3 s each
//   near     the holders' bodies are only 64 KiB longer than what they send
//   parked   one more pair sends a whole body of 4 MiB to a peer that reads nothing
//   slow     the same to a peer that reads 64 KiB every 2 s
//   drip-all every holder drips one more byte of its body every 0.2 s
// --direction up: agents send, the bodies go to the server; down: the server sends (the pairs authorise first).
//   bench_budget --proxy-port <port> --server-port <port> [--shape drip] [--direction up] [--holders 5]
//                [--held 57671680]
// Prints "honest seconds=<s> settled=<s>" (settled: how long the holders took to spend the budget), or
// "honest failed=1" when the body did not arrive within 60 s.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/stall_wire.h"
#include "bench/support.h"

namespace {

using boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t honest_size = 1 << 20;
constexpr std::size_t parked_size = 4 << 20;
constexpr std::size_t near_left = 64 << 10;
constexpr std::size_t small_body = 1000;
constexpr std::chrono::seconds honest_wait{60};
constexpr std::chrono::seconds settle_quiet{1};
constexpr std::chrono::seconds settle_max{60};

struct pair_t {
  explicit pair_t(boost::asio::io_context& io) : agent(io), server(io) {}
  bench::stall_peer agent;
  bench::stall_peer server;
};

class driver {
 public:
  driver(std::uint16_t proxy_port, std::uint16_t server_port, bool up)
      : servers_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), server_port)),
        proxy_(boost::asio::ip::address_v4::loopback(), proxy_port),
        up_(up) {}

  ~driver() {
    stopping_ = true;
    boost::system::error_code ignored;
    for (const std::unique_ptr<pair_t>& pair : pairs_) {
      pair->agent.socket.shutdown(tcp::socket::shutdown_both, ignored);
      pair->server.socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    for (std::thread& thread : threads_) thread.join();
  }

  // A new agent and the server link the program opens for it; authorised when the server sends.
  pair_t& add_pair() {
    pairs_.push_back(std::make_unique<pair_t>(io_));
    pair_t& pair = *pairs_.back();
    pair.agent.socket.connect(proxy_);
    servers_.accept(pair.server.socket);
    if (!up_) {
      const auto deadline = clock_type::now() + std::chrono::seconds(10);
      const std::string protocol = "PROTOCOL 3 0 NONE\r\n";
      std::string line;
      if (!pair.agent.sends(protocol, deadline) || !pair.server.line(line, deadline) ||
          !pair.server.sends(protocol, deadline) || !pair.server.sends("AUTHORIZE OK\r\n", deadline) ||
          !pair.agent.line(line, deadline) || !pair.agent.line(line, deadline))
        throw std::runtime_error("a pair did not authorise");
    }
    return pair;
  }

  bench::stall_peer& sender(pair_t& pair) const { return up_ ? pair.agent : pair.server; }
  bench::stall_peer& receiver(pair_t& pair) const { return up_ ? pair.server : pair.agent; }

  // The header of a body of size bytes, numbered as the peer's next command.
  static std::string header(bench::stall_peer& peer, const std::string& name, std::size_t size) {
    return std::to_string(peer.seq++) + " " + name + " T" + std::to_string(size) + "\r\n";
  }

  // Writes bytes from a thread of its own, then drips one byte of dripped every gap (none when gap is zero).
  void writes(bench::stall_peer& peer, std::string bytes, std::string dripped = std::string(),
              std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
    counts_.emplace_back(std::make_unique<std::atomic<std::uint64_t>>(0));
    std::atomic<std::uint64_t>& written = *counts_.back();
    threads_.emplace_back([this, fd = peer.socket.native_handle(), bytes = std::move(bytes),
                           dripped = std::move(dripped), gap, &written] {
      for (std::size_t at = 0; at < bytes.size() && !stopping_;) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, 200) <= 0) continue;
        const ssize_t put = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (put <= 0) return;
        at += static_cast<std::size_t>(put);
        written += static_cast<std::uint64_t>(put);
      }
      for (std::size_t at = 0; at < dripped.size() && !stopping_; ++at) {
        std::this_thread::sleep_for(gap);
        if (::send(fd, dripped.data() + at, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) return;
      }
    });
  }

  // Reads size bytes every gap from a thread of its own.
  void reads_slowly(bench::stall_peer& peer, std::size_t size, std::chrono::milliseconds gap) {
    threads_.emplace_back([this, fd = peer.socket.native_handle(), size, gap] {
      std::vector<char> area(size);
      while (!stopping_) {
        std::size_t got = 0;
        while (got < size && !stopping_) {
          pollfd ready{fd, POLLIN, 0};
          if (::poll(&ready, 1, 200) <= 0) continue;
          const ssize_t n = ::recv(fd, area.data(), size - got, MSG_DONTWAIT);
          if (n == 0) return;
          if (n > 0) got += static_cast<std::size_t>(n);
        }
        std::this_thread::sleep_for(gap);
      }
    });
  }

  // Until every writer has been still for a while: it is done, or the program reads no more of it.
  void settle() {
    const auto until = clock_type::now() + settle_max;
    std::uint64_t before = total_written();
    auto still_since = clock_type::now();
    while (clock_type::now() < until && clock_type::now() - still_since < settle_quiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::uint64_t now = total_written();
      if (now != before) still_since = clock_type::now();
      before = now;
    }
  }

 private:
  std::uint64_t total_written() const {
    std::uint64_t sum = 0;
    for (const auto& count : counts_) sum += count->load();
    return sum;
  }

  boost::asio::io_context io_;
  tcp::acceptor servers_;
  const tcp::endpoint proxy_;
  const bool up_;
  std::vector<std::unique_ptr<pair_t>> pairs_;
  std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> counts_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

std::string filler(std::size_t size, char byte) {
  return std::string(size, byte);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const bench::options options(argc, argv, 1);
    const std::string shape = options.text("shape", "none");
    const bool up = options.text("direction", "up") == "up";
    const std::size_t holders = shape == "clean" ? 0 : options.number("holders", 5);
    const std::size_t held = options.number("held", 55 << 20);
    const auto drip_gap = std::chrono::milliseconds(shape == "rotate" ? 300 : 200);
    driver run(static_cast<std::uint16_t>(options.number("proxy-port", 0)),
               static_cast<std::uint16_t>(options.number("server-port", 0)), up);

    const auto spend_from = clock_type::now();
    const std::string held_bytes = filler(held, 'h');
    for (std::size_t i = 0; i < holders; ++i) {
      bench::stall_peer& peer = run.sender(run.add_pair());
      const std::size_t size = shape == "near" ? held + near_left : held + (8 << 20);
      run.writes(peer, driver::header(peer, "DATA", size) + held_bytes,
                 shape == "drip-all" ? filler(size - held, 'd') : std::string(), drip_gap);
    }
    run.settle();
    const double settled = bench::seconds_between(spend_from, clock_type::now());

    if (shape == "drip" || shape == "rotate") {
      for (int i = 0; i < (shape == "rotate" ? 2 : 1); ++i) {
        bench::stall_peer& peer = run.sender(run.add_pair());
        run.writes(peer, driver::header(peer, "DRIP", small_body), filler(small_body, 'd'), drip_gap);
      }
      // Long enough for the drippers' first bytes to be in and to have met the turn.
      std::this_thread::sleep_for(std::chrono::seconds(2));
    } else if (shape == "parked" || shape == "slow") {
      pair_t& pair = run.add_pair();
      bench::stall_peer& peer = run.sender(pair);
      const int small = 64 << 10;
      ::setsockopt(run.receiver(pair).socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      run.writes(peer, driver::header(peer, "PARK", parked_size) + filler(parked_size, 'p') + "\r\n");
      std::string line;
      if (!run.receiver(pair).line(line, clock_type::now() + honest_wait)) {
        std::printf("honest failed=1 settled=%.3f parked=0\n", settled);
        return 0;
      }
      if (shape == "slow") run.reads_slowly(run.receiver(pair), 64 << 10, std::chrono::seconds(2));
    }

    pair_t& honest = run.add_pair();
    bench::stall_peer& from = run.sender(honest);
    const auto start = clock_type::now();
    run.writes(from, driver::header(from, "HONEST", honest_size) + filler(honest_size, 'x') + "\r\n");
    std::string got;
    if (!run.receiver(honest).command(got, start + honest_wait) || got.size() < honest_size) {
      std::printf("honest failed=1 settled=%.3f\n", settled);
      return 0;
    }
    std::printf("honest seconds=%.3f settled=%.3f\n", bench::seconds_between(start, clock_type::now()), settled);
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_budget: %s\n", error.what());
    return 1;
  }
}
