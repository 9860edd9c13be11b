// bench_relay: accepts on a loopback port and relays each connection raw to the target through two layer stacks.
//   bench_relay --target 127.0.0.1:<port> [--threads 2] [--max-seconds 900]
// Prints "port <n>" once it listens, nothing per connection, and ends when killed or after max-seconds.

#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "bench/loop_threads.h"
#include "bench/relay_pair.h"
#include "bench/support.h"

namespace {

using boost::asio::ip::tcp;

// The loop's threads stop before the pairs and the acceptor go, and those go before the loop.
class relay : boost::noncopyable {
 public:
  relay(std::string target, unsigned threads) : threads_(threads), target_(std::move(target)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor_.listen(boost::asio::socket_base::max_listen_connections);
    do_accept();
  }
  ~relay() { threads_.stop(); }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void do_accept() {
    auto socket = boost::make_shared<bench::accepted_socket>(threads_.loop());
    acceptor_.async_accept(*socket,
                           [this, socket](const boost::system::error_code& error) { on_accept(error, socket); });
  }

  void on_accept(const boost::system::error_code& error, const boost::shared_ptr<bench::accepted_socket>& socket) {
    // Out of descriptors under load: that client's connect fails or times out, and the relay keeps accepting.
    if (!error) bench::relay_pair::start(threads_.loop(), socket, target_, pairs_);
    do_accept();
  }

  bench::loop_threads threads_;
  std::string target_;
  tcp::acceptor acceptor_{threads_.loop()};
  bench::relay_pairs pairs_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const bench::options options(argc, argv, 1);
    const std::string target = options.text("target", "");
    if (target.empty()) {
      std::fprintf(stderr, "usage: bench_relay --target 127.0.0.1:<port> [--threads 2] [--max-seconds 900]\n");
      return 2;
    }
    bench::raise_descriptor_limit();
    relay running(target, static_cast<unsigned>(options.number("threads", 2)));
    std::printf("port %u\n", running.port());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds("max-seconds", 900)));
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_relay: %s\n", failure.what());
    return 1;
  }
}
