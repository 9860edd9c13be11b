/*
 * Two loads run through relayed pairs: run_commands keeps each chosen direction of every pair busy
 * with small numbered commands and counts those arriving in a timed span after a warm-up, while
 * run_idle brings pairs up and holds them until standard input gives a line or ends. Each
 * direction is a flow whose sent count moves on the sender's strand and whose arrivals move on the
 * receiver's. Every batch-th arrival posts a pump back onto the sender's strand, which tops the
 * window up again, so a sender never runs more than a window ahead of what has arrived. The main
 * thread only reads the arrival counters.
 */
#include "bench/agents_commands.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/agents_main.h"
#include "bench/loop_threads.h"

namespace bench::agents {

namespace {

// Commands one direction of a pair keeps in flight, and how many go out in one write.
constexpr std::uint64_t window = 4096;
// pump sends only whole batches and arrivals wake it only every batch-th time; the first pump of a
// direction sends the whole window of 4096 in one send.
constexpr std::uint64_t batch = 256;
// Idle pairs negotiate this many at a time, so the proxy's accept backlog never overflows.
constexpr std::size_t idle_in_flight = 256;

// One direction: the sender's count moves on the sender's strand, the arrivals on the receiver's.
struct flow {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> arrived{0};
};

class commands_session : public session {
 public:
  commands_session(unsigned id, link_mode mode, bool up, bool down) : session(id, mode), up_(up), down_(down) {}

  std::uint64_t arrived() const { return up_flow_.arrived + down_flow_.arrived; }

 private:
  void on_ready() override {
    if (up_) agent()->post([this] { pump(*agent(), up_flow_, "EVENT"); });
    if (down_) server()->post([this] { pump(*server(), down_flow_, "NOTICE"); });
  }

  void on_server_command(const command_view& command) override {
    if (command.name != "EVENT") return session::on_server_command(command);
    // An EVENT reaching the server end was sent by the agent, so the agent is the sender whose
    // window this arrival frees.
    arrive(*agent(), up_flow_, "EVENT");
  }
  void on_agent_command(const command_view& command) override {
    if (command.name != "NOTICE") return session::on_agent_command(command);
    arrive(*server(), down_flow_, "NOTICE");
  }

  void arrive(link& sender, flow& direction, const char* name) {
    // Counted on the receiver's strand; the 256th, 512th and so on arrival each post one pump to
    // the sender's strand, since sent may only move there.
    if (++direction.arrived % batch == 0)
      sender.post([this, &sender, &direction, name] { pump(sender, direction, name); });
  }

  // On the sender's strand: tops the window up.
  void pump(link& sender, flow& direction, const char* name) {
    // In flight is sent minus arrived, and min keeps room at zero instead of wrapping. Example:
    // sent 4096 and arrived 768 give 3328 in flight, room 768, count 768.
    const std::uint64_t room = window - std::min(window, direction.sent - direction.arrived);
    const std::uint64_t count = room / batch * batch;
    if (count == 0) return;
    const std::uint64_t first = direction.sent;
    // sent moves before the send, so a pump that runs before these commands arrive already counts
    // them as in flight.
    direction.sent += count;
    sender.send([first, count, name](outbox& out) {
      char params[48];
      for (std::uint64_t i = first; i < first + count; ++i) {
        const int size = std::snprintf(params, sizeof params, "%llu abcdefgh", static_cast<unsigned long long>(i));
        out.command(name, std::string_view(params, static_cast<std::size_t>(size)));
      }
    });
  }

  const bool up_;
  const bool down_;
  flow up_flow_;
  flow down_flow_;
};

// Every session in these pairs comes from run_commands' factory, so the cast holds; the main
// thread reads the counters while strands move them, hence the atomics.
std::uint64_t arrived_in(const rendezvous& pairs) {
  std::uint64_t total = 0;
  for (const session_ptr& one : pairs.sessions()) total += static_cast<const commands_session&>(*one).arrived();
  return total;
}

}  // namespace

int run_idle(const options& options) {
  const std::size_t count = options.number("connections", 1);
  loop_threads threads(static_cast<unsigned>(options.number("threads", 4)));
  rendezvous pairs(threads.loop(), mode_of(options),
                   [](unsigned id, link_mode mode) -> session_ptr { return std::make_shared<session>(id, mode); });
  const unsigned short target = announce_and_read_target(pairs.port());
  // At most idle_in_flight pairs negotiate at once, where run_commands lets all of them go
  // together.
  pairs.connect_agents(target, count, idle_in_flight);
  wait_for([&] { return pairs.ready() + pairs.lost() >= count; }, std::chrono::seconds(60));
  std::printf("ready %zu\n", pairs.ready());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  threads.stop();
  return pairs.ready() == count ? 0 : 1;
}

int run_commands(const options& options) {
  const std::size_t count = options.number("connections", 1);
  const std::string direction = options.text("direction", "both");
  if (direction != "both" && direction != "up" && direction != "down")
    throw std::invalid_argument("--direction takes both, up or down");
  const bool up = direction != "down";
  const bool down = direction != "up";
  // Zero means no process is measured, and cpu_seconds prints -1.
  const long cpu_of = static_cast<long>(options.number("cpu-of", 0));

  loop_threads threads(static_cast<unsigned>(options.number("threads", 4)));
  rendezvous pairs(threads.loop(), mode_of(options), [up, down](unsigned id, link_mode mode) -> session_ptr {
    return std::make_shared<commands_session>(id, mode, up, down);
  });
  const unsigned short target = announce_and_read_target(pairs.port());
  pairs.connect_agents(target, count, count);
  if (!wait_for([&] { return pairs.ready() + pairs.lost() >= count; }, std::chrono::seconds(30)) ||
      pairs.ready() != count) {
    threads.stop();
    std::fprintf(stderr, "bench_agents: %zu of %zu pairs came up\n", pairs.ready(), count);
    pairs.failures();
    return 1;
  }
  // The warm-up lets every window fill before counting, so the span measures steady relaying
  // rather than start-up.
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds("warmup", 0.5)));
  const std::uint64_t before = arrived_in(pairs);
  const double cpu_before = cpu_of != 0 ? cpu_seconds_of(cpu_of) : -1;
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds("seconds", 2)));
  // Only commands arriving between the two readings count: after minus before, over the span from
  // from to to.
  const std::uint64_t after = arrived_in(pairs);
  const double cpu_after = cpu_of != 0 ? cpu_seconds_of(cpu_of) : -1;
  const auto to = std::chrono::steady_clock::now();
  threads.stop();
  const std::size_t failed = pairs.failures();
  std::printf("commands count=%llu seconds=%.6f cpu_seconds=%.6f failures=%zu\n",
              static_cast<unsigned long long>(after - before), seconds_between(from, to),
              cpu_before < 0 || cpu_after < 0 ? -1 : cpu_after - cpu_before, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace bench::agents
