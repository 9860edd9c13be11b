/*
 * Measures small commands per second in two ways. First, two text protocol layers are joined over
 * loopback: a feeder thread posts numbered PING commands to the sender's strand, and arrivals
 * counts the receiver's command events. Second, a bare socket pair carries the same kind of lines
 * in large blocks, and the reader counts their line ends. Both ways sample their counter with
 * rate_over_window after a warm-up. The feeder never keeps more than window commands outstanding,
 * and waits on arrivals when it gets that far ahead.
 */
#include "bench/micro_commands.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/loop_threads.h"
#include "bench/support.h"
#include "io/proto/cmd_builder.h"
#include "io/proto/text_protocol_layer.h"
#include "io/proto/text_protocol_layer_events.h"

namespace bench {

namespace {

using boost::asio::ip::tcp;
using io::proto::text_protocol_layer;
typedef std::chrono::steady_clock clock_type;

// Commands sent but not yet counted; bounds what waits in the sender's output queue.
constexpr std::uint64_t window = 4096;

// Counts arrivals and lets the sender wait for room in the window.
class arrivals {
 public:
  void count() {
    // Called from the loop threads through the receiver's command event, so the count is atomic
    // rather than guarded.
    const std::uint64_t now = ++arrived_;
    // Waking the sender for every command would measure the wake-ups.
    if (now % 256 == 0) {
      // Taking the lock before notifying keeps the notify from falling between the waiter's
      // predicate check and its sleep.
      std::lock_guard<std::mutex> guard(mutex_);
      more_.notify_one();
    }
  }
  std::uint64_t arrived() const { return arrived_; }
  void wait_below(std::uint64_t sent) {
    std::unique_lock<std::mutex> guard(mutex_);
    // A command can only arrive after it was sent, so sent >= arrived_ and the unsigned difference
    // does not wrap.
    more_.wait_for(guard, std::chrono::milliseconds(1), [&] { return sent - arrived_ < window; });
  }

 private:
  std::atomic<std::uint64_t> arrived_{0};
  // Guards nothing but the wait itself.
  std::mutex mutex_;
  std::condition_variable more_;
};

// Samples a growing counter over the window that follows the warm-up; returns its rate per second.
template <typename Counter>
double rate_over_window(double warmup, double seconds, Counter counter) {
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  const std::uint64_t before = counter();
  const clock_type::time_point from = clock_type::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t after = counter();
  // The rate divides by the measured span, not by seconds, because the sleep may overrun: 200000
  // arrivals over 2.004 s give about 99800 per second.
  return static_cast<double>(after - before) / seconds_between(from, clock_type::now());
}

// Hears what the benchmark needs of a link and nothing else.
class link_events : public io::proto::text_protocol_layer_events {
 public:
  std::function<void(const boost::system::error_code&)> connected;
  std::function<void()> command;

  void on_connected(const boost::system::error_code& code) override {
    if (connected) connected(code);
  }
  void on_disconnected() override {}
  void on_command_header(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                         const io::proto::params_range&) override {}
  void on_command(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                  const io::proto::params_range&, std::vector<char>&) override {
    if (command) command();
  }
  void on_body_progress(std::uint64_t, std::uint64_t) override {}
  void on_raw_data(io::request_queue&) override {}
  void on_violation(const char*) override {}
};

// Port 0 lets the system choose a free port; local_endpoint reports which one it chose.
tcp::acceptor loopback_listener(boost::asio::io_context& loop) {
  tcp::acceptor acceptor(loop, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor;
}

double layer_commands(double warmup, double seconds) {
  loop_threads threads(2);
  tcp::acceptor listener = loopback_listener(threads.loop());
  arrivals counted;
  boost::shared_ptr<text_protocol_layer> sender =
      text_protocol_layer::create(threads.loop(), io::proto::text_protocol_layer_options());
  boost::shared_ptr<text_protocol_layer> receiver =
      text_protocol_layer::create(threads.loop(), io::proto::text_protocol_layer_options());
  auto receiver_events = boost::make_shared<link_events>();
  receiver_events->command = [&counted] { counted.count(); };
  receiver->set_events(receiver_events);
  std::promise<boost::system::error_code> connected;
  auto sender_events = boost::make_shared<link_events>();
  sender_events->connected = [&connected](const boost::system::error_code& code) { connected.set_value(code); };
  sender->set_events(sender_events);
  // The connect is only started here; the accept below blocks this thread while the loop threads
  // complete it.
  sender->connect("127.0.0.1:" + std::to_string(listener.local_endpoint().port()));
  auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(threads.loop());
  listener.accept(*accepted);
  receiver->attach(accepted);
  // This blocks until on_connected fires, and a nonzero code ends the measurement with an
  // exception.
  if (connected.get_future().get()) throw std::runtime_error("the command sender could not connect");

  std::atomic<bool> sending{true};
  std::thread feeder([&] {
    std::uint64_t sent = 0;
    while (sending) {
      if (sent - counted.arrived() >= window) {
        counted.wait_below(sent);
        continue;
      }
      // The link is its strand's: each command goes there.
      boost::asio::post(
          *sender->strand(),
          [sender,
           command =
               io::proto::cmd_builder_t("PING", false).param(static_cast<std::uint32_t>(sent)).finish()]() mutable {
            sender->send(std::move(command));
          });
      ++sent;
    }
  });
  const double rate = rate_over_window(warmup, seconds, [&] { return counted.arrived(); });
  sending = false;
  // The feeder is joined before the loop stops, so no post lands on a stopped loop. The loop then
  // stops before counted and the layers go out of scope, because their handlers reference them.
  feeder.join();
  threads.stop();
  return rate;
}

// There is no running loop here: both sockets are used with blocking calls from their own threads.
double bare_commands(double warmup, double seconds) {
  boost::asio::io_context loop;
  tcp::acceptor listener = loopback_listener(loop);
  tcp::socket writer(loop), reader(loop);
  writer.connect(listener.local_endpoint());
  listener.accept(reader);

  // Lines as the layer puts them on the wire, a block of them written again and again.
  std::string block;
  // Builds just over 64 KiB of lines such as "0 PING 0\r\n", which are then rewritten in whole
  // blocks.
  for (std::uint32_t i = 0; block.size() < 65536; ++i)
    block += std::to_string(i) + " PING " + std::to_string(i) + "\r\n";
  std::atomic<bool> writing{true};
  std::atomic<std::uint64_t> lines{0};
  std::thread write_side([&] {
    boost::system::error_code error;
    while (writing && !error) boost::asio::write(writer, boost::asio::buffer(block), error);
    // The reader sees the end and stops.
    writer.shutdown(tcp::socket::shutdown_send, error);
  });
  std::thread read_side([&] {
    std::vector<char> area(65536);
    boost::system::error_code error;
    for (;;) {
      const std::size_t n = reader.read_some(boost::asio::buffer(area), error);
      if (error) return;
      // A line split across two reads is counted once, in the read that holds its '\n'.
      lines += static_cast<std::uint64_t>(std::count(area.begin(), area.begin() + n, '\n'));
    }
  });
  const double rate = rate_over_window(warmup, seconds, [&] { return lines.load(); });
  writing = false;
  write_side.join();
  read_side.join();
  return rate;
}

}  // namespace

command_figures measure_commands(double warmup, double seconds) {
  command_figures figures;
  figures.layers = layer_commands(warmup, seconds);
  figures.bare = bare_commands(warmup, seconds);
  return figures;
}

}  // namespace bench
