/*
 * Measures round trips of back-to-back commands through a proxy with one pair driven by a
 * pipelined_session. The agent strand picks the next depth that still needs rounds, sends that
 * many EVENTs in one write and times until as many NOTICEs have come back. The server strand
 * counts the EVENTs and then answers each one as a header and a body, with a timer gap between
 * them. run_pipelined builds the body, waits until the session is done or has failed, stops the
 * threads and prints percentiles per depth.
 */
#include "bench/agents_pipelined.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/agents_main.h"
#include "bench/loop_threads.h"

namespace bench::agents {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char* asked_name = "EVENT";
constexpr const char* answer_name = "NOTICE";

// The agent's end runs the rounds on its strand; the server's end answers on its own. What both read is atomic.
class pipelined_session : public session {
 public:
  pipelined_session(unsigned id, link_mode mode, boost::asio::io_context& loop, std::vector<std::uint64_t> depths,
                    std::uint64_t rounds, std::string body, clock_type::duration piece_gap)
      : session(id, mode),
        depths_(std::move(depths)),
        rounds_(rounds),
        body_(std::move(body)),
        piece_gap_(piece_gap),
        round_trips_(depths_.size()),
        gap_timer_(loop) {}

  bool done() const { return done_; }
  // Once done: the round trips of each depth, in seconds, in the order of the depths.
  const std::vector<std::vector<double>>& round_trips() const { return round_trips_; }

 private:
  // on_ready may run on either strand, so the first round is posted to the agent's strand, where
  // all round state lives.
  void on_ready() override {
    agent()->post([this] { next_round(); });
  }

  // On the agent's strand.
  void next_round() {
    while (depth_index_ < depths_.size() && round_trips_[depth_index_].size() == rounds_) ++depth_index_;
    if (depth_index_ == depths_.size()) {
      done_ = true;
      return;
    }
    const std::uint64_t depth = depths_[depth_index_];
    // depth_ is stored before the EVENTs go out, so the server strand, which reads it once they
    // have all arrived, sees this round's depth.
    depth_ = depth;
    answers_ = 0;
    round_started_ = clock_type::now();
    agent()->send([this, depth](outbox& out) {
      // All depth EVENTs go in one send, each with empty params and body_ as its body.
      for (std::uint64_t i = 0; i < depth; ++i) out.command(asked_name, std::string_view(), body_);
    });
  }

  void on_agent_command(const command_view& command) override {
    if (command.name != answer_name) return session::on_agent_command(command);
    if (command.body_size != body_.size()) throw wire_error("an answer of another length");
    // The round ends on the depth-th NOTICE: at depth 3, the third answer records the trip and
    // starts the next round at once.
    if (++answers_ < depth_) return;
    round_trips_[depth_index_].push_back(seconds_between(round_started_, clock_type::now()));
    next_round();
  }

  // On the server's strand: once the round's commands are all in, the answers go piece by piece.
  void on_server_command(const command_view& command) override {
    if (command.name != asked_name) return session::on_server_command(command);
    if (command.body_size != body_.size()) throw wire_error("a command of another length");
    if (++asked_ < depth_) return;
    // asked_ is reset before answering, so the next round's EVENTs count from zero.
    asked_ = 0;
    answer(depth_);
  }

  // Sends one answer's header. Once that write is done, it waits piece_gap_ and then sends the
  // body with its line end, and only after that write starts the next answer. At depth 3 the
  // server sends header, gap, body three times over, with each header following the previous body
  // at once.
  void answer(std::uint64_t left) {
    if (left == 0) return;
    server()->send([this](outbox& out) { out.header(answer_name, body_.size()); },
                   [this, left] {
                     gap_timer_.expires_after(piece_gap_);
                     gap_timer_.async_wait([this, left](const boost::system::error_code&) {
                       server()->send([this](outbox& out) { out.text(body_ + "\r\n"); },
                                      [this, left] { answer(left - 1); });
                     });
                   });
  }

  const std::vector<std::uint64_t> depths_;
  const std::uint64_t rounds_;
  const std::string body_;
  const clock_type::duration piece_gap_;
  // The agent's strand only, until done_.
  std::vector<std::vector<double>> round_trips_;
  std::size_t depth_index_ = 0;
  std::uint64_t answers_ = 0;
  clock_type::time_point round_started_;
  // Set by the agent's strand before its commands go out; the server's strand reads it once they arrived.
  std::atomic<std::uint64_t> depth_{0};
  // The server's strand only.
  std::uint64_t asked_ = 0;
  boost::asio::steady_timer gap_timer_;
  std::atomic<bool> done_{false};
};

}  // namespace

int run_pipelined(const options& options) {
  const std::vector<std::uint64_t> depths = options.numbers("depths", {1, 2, 3});
  const std::uint64_t rounds = options.number("rounds", 200);
  const std::size_t body_bytes = options.number("body-bytes", 100);
  const double slow_seconds = options.seconds("slow-ms", 30) / 1000;
  const auto piece_gap = std::chrono::duration_cast<clock_type::duration>(
      std::chrono::duration<double, std::milli>(options.seconds("piece-gap-ms", 0.5)));
  // A depth of 0 would never send or await anything, and an empty body would make every check
  // trivial, so both are refused.
  if (rounds == 0 || body_bytes == 0 || std::find(depths.begin(), depths.end(), 0) != depths.end())
    throw std::invalid_argument("--rounds, --body-bytes and every depth take at least 1");
  std::string body;
  while (body.size() < body_bytes) body += "event=update object=bases/index-" + std::to_string(body.size()) + " ";
  body.resize(body_bytes);

  // Two threads: the agent's and the server's end each answer at once, whichever the other is doing.
  loop_threads threads(2);
  rendezvous pairs(
      threads.loop(), mode_of(options),
      [&threads, &depths, rounds, &body, piece_gap](unsigned id, link_mode mode) -> session_ptr {
        return std::make_shared<pipelined_session>(id, mode, threads.loop(), depths, rounds, body, piece_gap);
      },
      true);
  const unsigned short target = announce_and_read_target(pairs.port());
  // A single agent with one in flight: one pair carries every round.
  pairs.connect_agents(target, 1, 1);
  const auto limit = std::chrono::duration<double>(options.seconds("max-seconds", 300));
  wait_for(
      [&pairs] {
        const std::vector<session_ptr> all = pairs.sessions();
        // Stops early when the only agent was lost, its session failed, or all rounds are done.
        return pairs.lost() != 0 ||
               (!all.empty() && (all[0]->failed() || static_cast<const pipelined_session&>(*all[0]).done()));
      },
      limit);
  // The threads stop before round_trips_ is read, because the agent strand writes it.
  threads.stop();
  const std::vector<session_ptr> all = pairs.sessions();
  const std::size_t failed = pairs.failures();
  if (all.empty() || !static_cast<const pipelined_session&>(*all[0]).done()) {
    std::fprintf(stderr, "bench_agents: the rounds did not finish\n");
    // An unfinished run reports at least one failure even when no session recorded one.
    std::printf("pipelined failures=%zu\n", std::max<std::size_t>(failed, 1));
    return 1;
  }
  const pipelined_session& session = static_cast<const pipelined_session&>(*all[0]);
  for (std::size_t i = 0; i < depths.size(); ++i) {
    const std::vector<double>& trips = session.round_trips()[i];
    const auto slow =
        std::count_if(trips.begin(), trips.end(), [slow_seconds](double each) { return each >= slow_seconds; });
    std::printf("pipelined depth=%llu rounds=%zu median_ms=%.3f p99_ms=%.3f max_ms=%.3f slow=%ld\n",
                static_cast<unsigned long long>(depths[i]), trips.size(), at_rank(trips, 0.5) * 1e3,
                at_rank(trips, 0.99) * 1e3, at_rank(trips, 1) * 1e3, static_cast<long>(slow));
  }
  std::printf("pipelined failures=%zu\n", failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace bench::agents
