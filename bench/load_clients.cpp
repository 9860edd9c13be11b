#include "bench/load_clients.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_wire.h"
#include "bench/loop_threads.h"

namespace bench {

namespace {

using boost::asio::ip::tcp;
typedef std::chrono::steady_clock clock_type;

// Connecting thousands of sockets is bounded too: a target that stops answering ends the run.
constexpr std::chrono::seconds connect_deadline{30};

tcp::endpoint target_of(const options& options) {
  const std::uint64_t port = options.number("target", 0);
  if (port == 0 || port > 65535) throw std::invalid_argument("--target takes the port to connect to on 127.0.0.1");
  return tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
}

// What all connections of a run add up; written by every handler, read by the main thread.
struct run_counters {
  std::atomic<std::uint64_t> arrived{0};
  std::atomic<unsigned> started{0};
  std::atomic<unsigned> failed{0};
  // Budgeted connections that saw the end of stream behind every byte sent.
  std::atomic<unsigned> delivered{0};
};

// Reads the sink's negotiation prologue, if there is one, then runs next; a failure goes to failed.
template <typename Next, typename Failed>
void read_prologue(tcp::socket& socket, negotiation kind, std::string& prologue, Next next, Failed failed) {
  if (kind == negotiation::none) return next();
  boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(prologue), prologue_end,
                                [next, failed](const boost::system::error_code& error, std::size_t) {
                                  if (error) return failed();
                                  next();
                                });
}

negotiation negotiation_of(const options& options) {
  return negotiation_named(options.text("negotiate", "none"));
}

struct throughput_settings {
  negotiation negotiate = negotiation::none;
  bool upload = true;
  // Bytes the sending end writes before it shuts down its write side; 0: no end.
  std::uint64_t cap = 0;
  std::uint64_t sink_rate = 0;
};

// One client moving bytes one way; its reads and writes run on the socket's strand. It is started once its
// negotiation is read and go() is called. With a byte budget the receiving end counts up to the end of stream: the
// client itself on downloads, the sink on uploads, whose report comes back behind its last tick.
class throughput_client : public std::enable_shared_from_this<throughput_client> {
 public:
  throughput_client(boost::asio::io_context& loop, const throughput_settings& settings, run_counters& counters,
                    unsigned number)
      : socket_(boost::asio::make_strand(loop)),
        settings_(settings),
        counters_(counters),
        number_(number),
        area_(transfer_size, 'u') {}

  void start(const tcp::endpoint& target) {
    header_ = settings_.upload ? "U " + std::to_string(settings_.sink_rate) + "\n"
                               : "D " + std::to_string(settings_.cap) + "\n";
    socket_.async_connect(
        target, [self = shared_from_this()](const boost::system::error_code& error) { self->on_connect(error); });
  }

  // Any thread, once started has counted this client.
  void go() {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->send_header(); });
  }

 private:
  void on_connect(const boost::system::error_code& error) {
    if (error) return fail("connect failed: " + error.message());
    read_prologue(
        socket_, settings_.negotiate, prologue_, [self = shared_from_this()] { ++self->counters_.started; },
        [self = shared_from_this()] { self->fail("no negotiation"); });
  }

  void send_header() {
    boost::asio::async_write(
        socket_, boost::asio::buffer(header_),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) { self->on_header(error); });
  }

  void on_header(const boost::system::error_code& error) {
    if (error) return fail("header not sent: " + error.message());
    if (settings_.upload) do_write();
    do_read();
  }

  bool budgeted() const { return settings_.cap != 0; }

  void do_write() {
    std::size_t size = transfer_size;
    if (budgeted()) {
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, settings_.cap - written_));
      if (size == 0) {
        // Right behind the last byte, so the sink counts up to an end that follows everything sent.
        boost::system::error_code error;
        socket_.shutdown(tcp::socket::shutdown_send, error);
        if (error) fail("shutdown failed: " + error.message());
        return;
      }
    }
    boost::asio::async_write(socket_, boost::asio::buffer(area_.data(), size),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                               if (error) {
                                 // Without a budget the end of the run closes the socket under a write.
                                 if (self->budgeted()) self->fail("write failed: " + error.message());
                                 return;
                               }
                               self->written_ += n;
                               self->do_write();
                             });
  }

  // Uploads read the sink's ticks and then its report, downloads the bytes themselves.
  void do_read() {
    socket_.async_read_some(boost::asio::buffer(inbound_),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                              self->on_read(error, n);
                            });
  }

  void on_read(const boost::system::error_code& error, std::size_t n) {
    if (error == boost::asio::error::eof && budgeted()) return on_end();
    if (error) {
      if (budgeted()) fail("read failed before the end of stream: " + error.message());
      return;
    }
    if (settings_.upload) {
      std::uint64_t ticks = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (report_.empty() && inbound_[i] != report_mark)
          ++ticks;
        else
          report_ += inbound_[i];
      }
      counters_.arrived += ticks * tick_size;
      if (report_.size() > max_header_size) return fail("the sink's report is garbled");
    } else {
      counters_.arrived += n;
      received_ += n;
    }
    do_read();
  }

  // The sender's end of stream: every byte it sent must have arrived.
  void on_end() {
    std::uint64_t arrived = received_;
    if (settings_.upload) {
      if (report_.size() < 3 || report_.back() != '\n' ||
          report_.find_first_not_of("0123456789", 1) != report_.size() - 1)
        return fail("the sink ended without a report; " + std::to_string(written_) + " bytes sent");
      arrived = std::stoull(report_.substr(1));
    }
    if (arrived != settings_.cap || (settings_.upload && written_ != settings_.cap))
      return fail(std::to_string(arrived) + " of " + std::to_string(settings_.cap) + " bytes arrived");
    ++counters_.delivered;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  void fail(const std::string& why) {
    if (failed_) return;
    failed_ = true;
    std::fprintf(stderr, "bench_load: connection %u: %s\n", number_, why.c_str());
    ++counters_.failed;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const throughput_settings settings_;
  run_counters& counters_;
  const unsigned number_;
  std::string prologue_;
  std::string header_;
  // What uploads write; never changed, so the write side needs no copy.
  std::vector<char> area_;
  char inbound_[transfer_size];
  std::uint64_t written_ = 0;
  std::uint64_t received_ = 0;
  // The sink's upload report as it arrives.
  std::string report_;
  bool failed_ = false;
};

// Waits until every connection is up or one has failed, within the deadline; false on failure or time-out.
bool wait_started(const run_counters& counters, unsigned count) {
  const clock_type::time_point deadline = clock_type::now() + connect_deadline;
  while (counters.started + counters.failed < count && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return counters.started == count;
}

void sleep_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// One idle client: connects, reads the negotiation, asks for one byte (without a negotiation, or after a raw one),
// then only watches for the close. After a plain negotiation the link is framed: it asks for nothing.
class idle_client : public std::enable_shared_from_this<idle_client> {
 public:
  typedef std::function<void()> settled_type;

  idle_client(boost::asio::io_context& loop, negotiation kind) : socket_(boost::asio::make_strand(loop)), kind_(kind) {}

  // settled runs once, when the answer came or the connection failed.
  void start(const tcp::endpoint& target, run_counters& counters, settled_type settled) {
    counters_ = &counters;
    settled_ = std::move(settled);
    socket_.async_connect(target, [self = shared_from_this()](const boost::system::error_code& error) {
      if (error) return self->settle(false);
      read_prologue(
          self->socket_, self->kind_, self->prologue_, [self] { self->ask(); }, [self] { self->settle(false); });
    });
  }

 private:
  void ask() {
    if (kind_ == negotiation::plain) {
      settle(true);
      return do_read(false);
    }
    boost::asio::async_write(socket_, boost::asio::buffer("I\n", 2),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                               if (error) return self->settle(false);
                               self->do_read(true);
                             });
  }

  void do_read(bool first) {
    socket_.async_read_some(boost::asio::buffer(&answer_, 1),
                            [self = shared_from_this(), first](const boost::system::error_code& error, std::size_t) {
                              if (first) self->settle(!error);
                              if (!error) self->do_read(false);
                            });
  }

  void settle(bool up) {
    ++(up ? counters_->started : counters_->failed);
    settled_();
  }

  tcp::socket socket_;
  const negotiation kind_;
  std::string prologue_;
  run_counters* counters_ = nullptr;
  settled_type settled_;
  char answer_ = 0;
};

// True when a line or the end of input came before the time ran out.
bool wait_input(double seconds) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  return poll(&input, 1, static_cast<int>(seconds * 1000)) > 0;
}

}  // namespace

int run_throughput(bool upload, const options& options) {
  const tcp::endpoint target = target_of(options);
  const unsigned count = static_cast<unsigned>(options.number("connections", 1));
  throughput_settings settings;
  settings.negotiate = negotiation_of(options);
  if (settings.negotiate == negotiation::plain)
    throw std::invalid_argument("a plain negotiation leaves the link framed: no raw bytes can follow it");
  settings.upload = upload;
  settings.cap = options.number("bytes-per-connection", 0);
  settings.sink_rate = options.number("sink-rate", 0);
  const long cpu_of = static_cast<long>(options.number("cpu-of", 0));
  run_counters counters;

  loop_threads threads(static_cast<unsigned>(options.number("threads", 2)));
  std::vector<std::shared_ptr<throughput_client>> clients;
  for (unsigned i = 0; i < count; ++i) {
    clients.push_back(std::make_shared<throughput_client>(threads.loop(), settings, counters, i));
    clients.back()->start(target);
  }
  if (!wait_started(counters, count)) {
    threads.stop();
    std::fprintf(stderr, "bench_load: %u of %u connections came up\n", counters.started.load(), count);
    return 1;
  }
  std::uint64_t bytes = 0;
  double cpu_before = -1;
  clock_type::time_point from;
  if (settings.cap != 0) {
    // The whole transfer is measured, from the first byte to the last connection's end of stream.
    cpu_before = cpu_of != 0 ? cpu_seconds_of(cpu_of) : -1;
    from = clock_type::now();
    for (const auto& client : clients) client->go();
    const clock_type::time_point deadline =
        from + std::chrono::duration_cast<clock_type::duration>(
                   std::chrono::duration<double>(options.seconds("max-seconds", 300)));
    while (counters.delivered + counters.failed < count && clock_type::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bytes = settings.cap * count;
  } else {
    for (const auto& client : clients) client->go();
    sleep_seconds(options.seconds("warmup", 0.5));
    bytes = counters.arrived;
    cpu_before = cpu_of != 0 ? cpu_seconds_of(cpu_of) : -1;
    from = clock_type::now();
    sleep_seconds(options.seconds("seconds", 2));
    bytes = counters.arrived - bytes;
  }
  const double cpu_after = cpu_of != 0 ? cpu_seconds_of(cpu_of) : -1;
  const clock_type::time_point to = clock_type::now();
  threads.stop();
  if (settings.cap != 0 && counters.delivered != count) {
    std::fprintf(stderr, "bench_load: %u of %u connections delivered every byte to the end of stream\n",
                 counters.delivered.load(), count);
    return 1;
  }
  const double cpu = cpu_before < 0 || cpu_after < 0 ? -1 : cpu_after - cpu_before;
  std::printf("bytes=%llu seconds=%.6f cpu_seconds=%.6f\n", static_cast<unsigned long long>(bytes),
              seconds_between(from, to), cpu);
  return 0;
}

int run_idle(const options& options) {
  const tcp::endpoint target = target_of(options);
  const unsigned count = static_cast<unsigned>(options.number("connections", 1));
  // Connects in flight at once: a burst of thousands would overflow the listeners' backlogs.
  const unsigned in_flight = std::min(count, 256u);
  run_counters counters;

  loop_threads threads(static_cast<unsigned>(options.number("threads", 2)));
  std::vector<std::shared_ptr<idle_client>> clients;
  const negotiation kind = negotiation_of(options);
  for (unsigned i = 0; i < count; ++i) clients.push_back(std::make_shared<idle_client>(threads.loop(), kind));
  // Each client that settles starts the next one, so at most in_flight are on their way.
  std::atomic<unsigned> next{in_flight};
  std::function<void()> start_next = [&] {
    const unsigned i = next++;
    if (i < count) clients[i]->start(target, counters, start_next);
  };
  for (unsigned i = 0; i < in_flight; ++i) clients[i]->start(target, counters, start_next);
  wait_started(counters, count);
  std::printf("ready %u\n", counters.started.load());
  std::fflush(stdout);
  if (counters.failed != 0) std::fprintf(stderr, "bench_load: %u connections failed\n", counters.failed.load());
  wait_input(options.seconds("hold-seconds", 60));
  threads.stop();
  return counters.started == count ? 0 : 1;
}

}  // namespace bench
