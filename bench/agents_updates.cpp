#include "bench/agents_updates.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/agents_lists.h"
#include "bench/agents_main.h"
#include "bench/loop_threads.h"

namespace bench::agents {

namespace {

using clock_type = std::chrono::steady_clock;

// A round whose agents are not all served by then counts the rest as failed.
constexpr std::chrono::seconds negotiate_limit(60);
constexpr std::chrono::seconds serve_limit(300);
// The commands each way that close a full session: the agent's, then the server's answer to them.
constexpr unsigned closing_events = 3;
// At most this many agents negotiate at once; the rest follow as they finish.
constexpr std::size_t connect_in_flight = 1024;

// What the sessions of one round add up.
class update_tally {
 public:
  std::atomic<std::size_t> announced{0};
  // Full sessions that have done their work and wait to be let go, and those that ended well after it.
  std::atomic<std::size_t> settled{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> downloads{0};

  void on_served() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_served_ = clock_type::now();
    ++served_;
  }
  std::size_t served() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return served_;
  }
  clock_type::time_point last_served() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_served_;
  }
  void reset() {
    announced = settled = finished = failed = downloads = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    served_ = 0;
  }

 private:
  // Guards served_ and last_served_.
  mutable std::mutex mutex_;
  std::size_t served_ = 0;
  clock_type::time_point last_served_;
};

struct update_script {
  const update_list& list;
  update_tally& tally;
  // The agent asks as soon as it hears the list; otherwise when ask() is called.
  bool ask_at_once = false;
  // After the files: "GETCONFIG", "CONFIG", commands each way and the agent's close.
  bool full = false;
};

class update_session : public session {
 public:
  update_session(unsigned id, link_mode mode, const update_script& script) : session(id, mode), script_(script) {}

  // Any thread: the agent asks for every file of the list.
  void ask() {
    agent()->send([this](outbox& out) {
      asked_seq_ = out.next_seq();
      out.command("ARQ_UPDATE", script_.list.name(), script_.list.request());
    });
  }

 private:
  void on_ready() override {
    server()->send(
        [this](outbox& out) { out.command("SNF_UPDATE", script_.list.name(), script_.list.announcement()); });
  }

  void on_failure() override { ++script_.tally.failed; }

  void on_agent_header(const command_view& command) override {
    in_files_ = command.name == "SRS_UPDATE";
    if (!in_files_) return;
    const std::string total = std::to_string(script_.list.size());
    const std::string expected = std::to_string(asked_seq_) + " R0:" + total + " S" + total;
    if (command.params != expected || command.body_size != script_.list.size())
      throw wire_error("an SRS_UPDATE with \"" + std::string(command.params) + "\" where \"" + expected + "\" was due");
    received_ = 0;
  }

  void on_agent_body(const char* data, std::size_t size) override {
    if (!in_files_) return;
    if (std::memcmp(script_.list.contents().data() + received_, data, size) != 0)
      throw wire_error("the files arrived with other bytes");
    received_ += size;
  }

  void on_agent_command(const command_view& command) override {
    if (command.name == "SNF_UPDATE") {
      ++script_.tally.announced;
      if (script_.ask_at_once) ask();
    } else if (command.name == "SRS_UPDATE") {
      script_.tally.on_served();
      if (script_.full) ask_config();
    } else if (command.name == "CONFIG" && script_.full) {
      const std::string expected = std::to_string(config_seq_) + " " + std::to_string(id()) + " soak";
      if (command.params != expected)
        throw wire_error("a CONFIG with \"" + std::string(command.params) + "\" where \"" + expected + "\" was due");
      agent()->send([](outbox& out) {
        for (unsigned i = 0; i < closing_events; ++i) out.command("EVENT", std::to_string(i));
      });
    } else if (command.name == "NOTICE" && script_.full) {
      // The server has heard the agent's last commands: the session waits to be let go with the others.
      if (++notices_ == closing_events) ++script_.tally.settled;
    } else {
      session::on_agent_command(command);
    }
  }

  void ask_config() {
    agent()->send([this](outbox& out) {
      config_seq_ = out.next_seq();
      out.command("GETCONFIG", std::to_string(id()));
    });
  }

  void on_server_header(const command_view& command) override {
    if (command.name == "ARQ_UPDATE") request_.clear();
  }
  void on_server_body(const char* data, std::size_t size) override { request_.append(data, size); }

  void on_server_command(const command_view& command) override {
    if (command.name == "ARQ_UPDATE") {
      ++script_.tally.downloads;
      const std::vector<std::string_view> fields = words_of(request_);
      if (command.params != script_.list.name() || fields.size() != 3)
        throw wire_error("a download request for \"" + std::string(command.params) + "\" with \"" + request_ + "\"");
      const shared_piece files = script_.list.selected(fields[2]);
      const std::string total = std::to_string(files.size);
      const std::string params = std::to_string(command.seq) + " R0:" + total + " S" + total;
      server()->send([params, files](outbox& out) { out.command_with_shared_body("SRS_UPDATE", params, files); });
    } else if (command.name == "GETCONFIG") {
      const std::string params = std::to_string(command.seq) + " " + std::string(command.params) + " soak";
      server()->send([params](outbox& out) { out.command("CONFIG", params); });
    } else if (command.name == "EVENT") {
      if (++events_ != closing_events) return;
      server()->send([](outbox& out) {
        for (unsigned i = 0; i < closing_events; ++i) out.command("NOTICE", std::to_string(i));
      });
    } else if (command.name != "ACK_RANGE") {
      session::on_server_command(command);
    }
  }

  void on_agent_closed(const std::string& why) override {
    if (why == link::finished_text && script_.full) return;
    session::on_agent_closed(why);
  }

  // The proxy closes the server end once the agent has gone: a full session ends well here.
  void on_server_closed(const std::string& why) override {
    if (!script_.full || !agent()->closed() || events_ != closing_events) return session::on_server_closed(why);
    ++script_.tally.finished;
  }

  const update_script& script_;
  // Agent strand: the numbers of the agent's requests, whether a body holds the files, the bytes checked so far and
  // the server's closing commands.
  std::atomic<std::uint32_t> asked_seq_{0};
  std::atomic<std::uint32_t> config_seq_{0};
  bool in_files_ = false;
  std::uint64_t received_ = 0;
  unsigned notices_ = 0;
  // Server strand: the download request's body, and the agent's closing commands that arrived.
  std::string request_;
  std::atomic<unsigned> events_{0};
};

void report_failures(const rendezvous& pairs) {
  unsigned shown = 0;
  for (const session_ptr& one : pairs.sessions())
    if (one->failed() && shown++ < 3)
      std::fprintf(stderr, "bench_agents: session %u: %s\n", one->id(), one->failure().c_str());
}

// The agents of one round: connected, negotiated, and told the list; false when not all got there in time.
bool gather(rendezvous& pairs, unsigned short target, std::size_t agents, const update_tally& tally) {
  pairs.connect_agents(target, agents, connect_in_flight);
  return wait_for([&] { return tally.announced + tally.failed >= agents; }, negotiate_limit) &&
         tally.announced == agents;
}

// Every agent of the round asks at once; the seconds until the last was served, negative when not all were.
double ask_all(const rendezvous& pairs, std::size_t agents, update_tally& tally) {
  const std::size_t served_before = tally.served();
  const clock_type::time_point asked = clock_type::now();
  for (const session_ptr& one : pairs.sessions()) static_cast<update_session&>(*one).ask();
  const bool all = wait_for([&] { return tally.served() - served_before + tally.failed >= agents; }, serve_limit) &&
                   tally.served() - served_before == agents;
  return all ? seconds_between(asked, tally.last_served()) : -1;
}

class update_run {
 public:
  update_run(const options& options, const update_list& list, link_mode mode, bool ask_at_once, bool full)
      : script_{list, tally_, ask_at_once, full},
        threads_(static_cast<unsigned>(options.number("threads", 4))),
        pairs_(threads_.loop(), mode, [this](unsigned id, link_mode mode) -> session_ptr {
          return std::make_shared<update_session>(id, mode, script_);
        }) {}
  ~update_run() { threads_.stop(); }

  update_tally tally_;
  const update_script script_;
  loop_threads threads_;
  rendezvous pairs_;
};

}  // namespace

int run_deliver(const options& options) {
  const update_list list = deliver_list(options);
  update_run run(options, list, link_mode::plain, false, false);
  const unsigned short target = announce_and_read_target(run.pairs_.port());
  // The first agent's request makes the proxy download the list; the rounds after it are served from the cache.
  if (!gather(run.pairs_, target, 1, run.tally_) || ask_all(run.pairs_, 1, run.tally_) < 0) {
    report_failures(run.pairs_);
    std::fprintf(stderr, "bench_agents: the first agent was not served\n");
    return 1;
  }
  int status = 0;
  for (const std::size_t agents : options.numbers("rounds", {1, 10, 100})) {
    run.pairs_.next_round();
    run.tally_.reset();
    double seconds = -1;
    if (gather(run.pairs_, target, agents, run.tally_)) seconds = ask_all(run.pairs_, agents, run.tally_);
    report_failures(run.pairs_);
    if (seconds < 0) status = 1;
    std::printf("deliver agents=%zu bytes=%llu seconds=%.6f downloads=%zu failures=%zu\n", agents,
                static_cast<unsigned long long>(list.size() * agents), seconds, run.tally_.downloads.load(),
                run.tally_.failed.load());
    std::fflush(stdout);
  }
  return status;
}

int run_crowd(const options& options) {
  const update_list list("crowd", 1, options.number("files", 4), options.number("file-bytes", 262144));
  update_run run(options, list, link_mode::plain, false, false);
  const std::size_t agents = options.number("agents", 1000);
  const unsigned short target = announce_and_read_target(run.pairs_.port());
  double missing = -1, cached = -1;
  if (gather(run.pairs_, target, agents, run.tally_)) {
    missing = ask_all(run.pairs_, agents, run.tally_);
    if (missing >= 0) cached = ask_all(run.pairs_, agents, run.tally_);
  }
  report_failures(run.pairs_);
  std::printf("crowd agents=%zu downloads=%zu seconds=%.6f cached_seconds=%.6f failures=%zu\n", agents,
              run.tally_.downloads.load(), missing, cached, run.tally_.failed.load());
  return missing >= 0 && cached >= 0 ? 0 : 1;
}

int run_soak(const options& options) {
  const update_list list("soak", 1, options.number("files", 4), options.number("file-bytes", 65536));
  update_run run(options, list, link_mode::compressed, true, true);
  const std::size_t agents = options.number("agents", 1000);
  const std::uint64_t rounds = options.number("rounds", 2);
  const unsigned short target = announce_and_read_target(run.pairs_.port());
  int status = 0;
  for (std::uint64_t round = 1; round <= rounds; ++round) {
    if (round > 1) run.pairs_.next_round();
    run.tally_.reset();
    const clock_type::time_point started = clock_type::now();
    run.pairs_.connect_agents(target, agents, connect_in_flight);
    // Every session is open at once before any goes, so that each round holds the same number at its peak.
    wait_for([&] { return run.tally_.settled + run.tally_.failed >= agents; }, serve_limit);
    for (const session_ptr& one : run.pairs_.sessions())
      if (!one->failed()) one->agent()->finish();
    wait_for([&] { return run.tally_.finished + run.tally_.failed >= agents; }, negotiate_limit);
    const double seconds = seconds_between(started, clock_type::now());
    report_failures(run.pairs_);
    const std::size_t finished = run.tally_.finished;
    if (finished != agents) status = 1;
    std::printf("round %llu sessions=%zu finished=%zu failures=%zu seconds=%.6f downloads=%zu\n",
                static_cast<unsigned long long>(round), agents, finished, agents - finished, seconds,
                run.tally_.downloads.load());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  }
  return status;
}

int run_files(const options& options) {
  const std::string dir = options.text("dir", "");
  if (dir.empty()) throw std::invalid_argument("files needs --dir");
  const update_list list = deliver_list(options);
  list.write_files(dir);
  std::printf("files list=%s\n", list.name().c_str());
  return 0;
}

}  // namespace bench::agents
