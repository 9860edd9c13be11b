#include "bench/agents_bulk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/agents_main.h"
#include "bench/loop_threads.h"

namespace bench::agents {

namespace {

// A send carries at most one piece of a body; a direction keeps at most window body bytes that its socket has not
// taken yet, so what a pair holds is bounded whatever the body's length. The window follows the socket, not the
// receiver: a relay may hold a body whole before it passes it on.
constexpr std::uint64_t piece_size = 256 << 10;
constexpr std::uint64_t window = 4 << 20;
constexpr const char* bulk_name = "BULK";

// Lines of an event log, a few fields varying: compressible, but not trivially, so a compressed pair's filters do
// the work a real transfer gives them.
std::shared_ptr<const std::string> make_body(std::size_t size) {
  static const char* const words[] = {"update", "bases", "index", "module", "engine", "patch", "kernel", "filter"};
  auto text = std::make_shared<std::string>();
  text->reserve(size + 256);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  char line[200];
  for (std::uint32_t n = 0; text->size() < size; ++n) {
    const std::uint32_t r = next();
    std::snprintf(line, sizeof line,
                  "2026-12-15 07:%02u:%02u.%03u host-%u event=%s object=%s/%s-%u.bin result=ok size=%u\n", n / 60 % 60,
                  n % 60, n % 1000, r % 50, words[r % 8], words[(r >> 3) % 8], words[(r >> 6) % 8], next() % 1000,
                  next() % 1000000);
    text->append(line);
  }
  text->resize(size);
  return text;
}

// One direction of a pair. The sender's fields move on the sender's strand, the receiver's on the receiver's; the
// counters both read are atomic.
struct flow {
  std::uint64_t sent = 0;
  std::uint64_t unwritten = 0;
  std::atomic<std::uint64_t> arrived{0};
  std::uint64_t bodies_in = 0;
  bool done = false;
};

class bulk_session : public session {
 public:
  bulk_session(unsigned id, link_mode mode, std::shared_ptr<const std::string> body, std::uint64_t bodies,
               std::atomic<std::size_t>& directions_done)
      : session(id, mode), body_(std::move(body)), bodies_(bodies), directions_done_(directions_done) {}

  std::uint64_t arrived() const { return up_.arrived + down_.arrived; }

  // From any thread, once every pair is authorised.
  void go() {
    agent()->post([this] { pump(*agent(), up_); });
    server()->post([this] { pump(*server(), down_); });
  }

 private:
  std::uint64_t total() const { return bodies_ * body_->size(); }

  void on_server_body(const char* data, std::size_t size) override { arrive(up_, data, size); }
  void on_agent_body(const char* data, std::size_t size) override { arrive(down_, data, size); }
  void on_server_command(const command_view& command) override {
    if (command.name != bulk_name) return session::on_server_command(command);
    end_body(up_);
  }
  void on_agent_command(const command_view& command) override {
    if (command.name != bulk_name) return session::on_agent_command(command);
    end_body(down_);
  }

  // On the receiver's strand.
  void arrive(flow& direction, const char* data, std::size_t size) {
    const std::uint64_t at = direction.arrived;
    const std::uint64_t offset = at % body_->size();
    if (offset + size > body_->size() || std::memcmp(body_->data() + offset, data, size) != 0)
      throw wire_error("a body's bytes differ from what was sent");
    direction.arrived = at + size;
  }

  void end_body(flow& direction) {
    if (++direction.bodies_in * body_->size() != direction.arrived) throw wire_error("a body ended short");
    if (direction.bodies_in == bodies_ && !direction.done) {
      direction.done = true;
      ++directions_done_;
    }
  }

  // On the sender's strand: tops the window up, a piece per send.
  void pump(link& sender, flow& direction) {
    while (direction.sent < total() && direction.unwritten < window) {
      const std::uint64_t offset = direction.sent % body_->size();
      const std::uint64_t size = std::min(piece_size, body_->size() - offset);
      const shared_piece piece{body_, body_->data() + offset, static_cast<std::size_t>(size)};
      const bool first = offset == 0;
      const bool last = offset + size == body_->size();
      const std::uint64_t body_size = body_->size();
      direction.sent += size;
      direction.unwritten += size;
      sender.send(
          [piece, first, last, body_size](outbox& out) {
            if (first) out.header(bulk_name, body_size);
            out.bytes(piece);
            if (last) out.text("\r\n");
          },
          [this, &sender, &direction, size] {
            direction.unwritten -= size;
            pump(sender, direction);
          });
    }
  }

  const std::shared_ptr<const std::string> body_;
  const std::uint64_t bodies_;
  std::atomic<std::size_t>& directions_done_;
  flow up_;
  flow down_;
};

}  // namespace

int run_bulk(const options& options) {
  const std::size_t count = options.number("connections", 1);
  const std::uint64_t bodies = std::max<std::uint64_t>(options.number("bodies", 1), 1);
  const auto body = make_body(std::max<std::uint64_t>(options.number("body-bytes", 64 << 20), 1));
  const double max_seconds = options.seconds("max-seconds", 300);

  std::atomic<std::size_t> directions_done{0};
  loop_threads threads(static_cast<unsigned>(options.number("threads", 4)));
  rendezvous pairs(threads.loop(), mode_of(options), [&](unsigned id, link_mode mode) -> session_ptr {
    return std::make_shared<bulk_session>(id, mode, body, bodies, directions_done);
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
  const auto sessions = pairs.sessions();
  const auto from = std::chrono::steady_clock::now();
  for (const session_ptr& one : sessions) static_cast<bulk_session&>(*one).go();
  wait_for(
      [&] {
        return directions_done == 2 * count ||
               std::any_of(sessions.begin(), sessions.end(), [](const session_ptr& one) { return one->failed(); });
      },
      std::chrono::duration<double>(max_seconds));
  const auto to = std::chrono::steady_clock::now();
  std::uint64_t arrived = 0;
  for (const session_ptr& one : sessions) arrived += static_cast<const bulk_session&>(*one).arrived();
  threads.stop();
  const std::size_t failed = pairs.failures();
  const bool timed_out = directions_done != 2 * count && failed == 0;
  if (timed_out) std::fprintf(stderr, "bench_agents: not every body arrived within %g s\n", max_seconds);
  std::printf("bulk bytes=%llu seconds=%.6f failures=%zu timed_out=%d\n", static_cast<unsigned long long>(arrived),
              seconds_between(from, to), failed, timed_out ? 1 : 0);
  return failed == 0 && !timed_out ? 0 : 1;
}

}  // namespace bench::agents
