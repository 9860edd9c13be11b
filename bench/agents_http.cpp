/*
 * Plain HTTP delivery of the deliver list, timed as a baseline: each round opens the given number
 * of keep-alive clients to a loopback port, waits until all have connected, then starts them
 * together and times until the last one has fetched every file. A client walks the list in order
 * on its socket's strand: it writes a GET, reads the head, then reads the body, comparing each
 * byte with the list's contents before asking for the next file. The shared tally counts
 * connections, completions and failures for the polling main thread and keeps the time of the last
 * finish.
 */
#include "bench/agents_http.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/agents_lists.h"
#include "bench/agents_pairs.h"
#include "bench/loop_threads.h"

namespace bench::agents {

namespace {

using boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

constexpr std::chrono::seconds connect_limit(30);
constexpr std::chrono::seconds fetch_limit(300);
constexpr std::size_t read_area = 256 * 1024;

// What the clients of one round add up.
struct http_tally {
  std::atomic<std::size_t> connected{0};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> failed{0};
  // Guards last_done.
  std::mutex mutex;
  // Each finishing client overwrites this with a steady-clock time taken inside the lock, so the
  // value left is the latest finish.
  clock_type::time_point last_done;
};

// One keep-alive client fetching the list's files in turn; its handlers run on the socket's strand.
class http_client : public std::enable_shared_from_this<http_client> {
 public:
  // The socket lives on a strand of the loop, so one client's handlers run one at a time and its
  // fields need no lock.
  http_client(boost::asio::io_context& loop, const update_list& list, http_tally& tally)
      : socket_(boost::asio::make_strand(loop)), list_(list), tally_(tally), area_(new char[read_area]) {}

  void connect(const tcp::endpoint& target) {
    socket_.async_connect(target, [self = shared_from_this()](const boost::system::error_code& error) {
      if (error) return self->fail("connect: " + error.message());
      ++self->tally_.connected;
    });
  }

  void fetch_all() {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->request(0); });
  }

 private:
  void request(std::size_t index) {
    // Past the last file the client is finished; it sets last_done before counting itself done, so
    // the main thread finds it set once done reaches the client count.
    if (index == list_.files().size()) {
      std::lock_guard<std::mutex> lock(tally_.mutex);
      tally_.last_done = clock_type::now();
      ++tally_.done;
      return;
    }
    index_ = index;
    // request_ is a member because async_write reads from it until the write completes.
    request_ = "GET /" + list_.name() + "/" + list_.files()[index].name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::asio::async_write(socket_, boost::asio::buffer(request_),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                               if (error) return self->fail("request: " + error.message());
                               self->read_head();
                             });
  }

  void read_head() {
    // async_read_until may read past the blank line into head_; n counts only through the
    // delimiter, which on_head uses to split head from early body bytes.
    boost::asio::async_read_until(socket_, boost::asio::dynamic_buffer(head_), "\r\n\r\n",
                                  [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                                    if (error) return self->fail("answer: " + error.message());
                                    self->on_head(n);
                                  });
  }

  void on_head(std::size_t size) {
    const list_file& file = list_.files()[index_];
    const std::string head = head_.substr(0, size);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The answer must be a 1.1 200 whose length equals this file's size exactly, matched on the
    // lower-cased head: a 5000000-byte file needs "content-length: 5000000" then CRLF.
    if (head.compare(0, 12, "HTTP/1.1 200") != 0 ||
        lower.find("content-length: " + std::to_string(file.size) + "\r\n") == std::string::npos)
      return fail("an answer of another kind: " + head.substr(0, head.find('\r')));
    // The bytes read past the head are the body's first.
    const std::string early = head_.substr(size);
    // Cleared so the next answer on this keep-alive connection starts from an empty head.
    head_.clear();
    received_ = 0;
    if (!take(early.data(), early.size())) return;
    read_body();
  }

  void read_body() {
    if (received_ == list_.files()[index_].size) return request(index_ + 1);
    socket_.async_read_some(boost::asio::buffer(area_.get(), read_area),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                              if (error) return self->fail("body: " + error.message());
                              if (self->take(self->area_.get(), n)) self->read_body();
                            });
  }

  bool take(const char* data, std::size_t size) {
    const list_file& file = list_.files()[index_];
    // Size is checked against what remains before comparing, so surplus bytes fail instead of
    // reading past the file: with 4900000 of 5000000 received, a read of 200000 fails.
    if (size > file.size - received_ ||
        std::memcmp(list_.contents().data() + file.offset + received_, data, size) != 0) {
      fail("the file arrived with other bytes");
      return false;
    }
    received_ += size;
    return true;
  }

  void fail(const std::string& why) {
    if (failed_) return;
    failed_ = true;
    ++tally_.failed;
    // The reason prints only when the tally reads one after this increment, so a round's many
    // failures don't each print.
    if (tally_.failed == 1) std::fprintf(stderr, "bench_agents http: %s\n", why.c_str());
  }

  tcp::socket socket_;
  const update_list& list_;
  http_tally& tally_;
  std::unique_ptr<char[]> area_;
  std::string request_;
  std::string head_;
  std::size_t index_ = 0;
  std::uint64_t received_ = 0;
  bool failed_ = false;
};

}  // namespace

int run_http(const options& options) {
  const std::uint64_t port = options.number("target", 0);
  if (port == 0 || port > 65535) throw std::invalid_argument("--target takes the HTTP server's port on 127.0.0.1");
  const tcp::endpoint target(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  const update_list list = deliver_list(options);
  int status = 0;
  for (const std::size_t clients : options.numbers("rounds", {1, 10, 100})) {
    http_tally tally;
    loop_threads threads(static_cast<unsigned>(options.number("threads", 4)));
    std::vector<std::shared_ptr<http_client>> round;
    for (std::size_t i = 0; i < clients; ++i) {
      round.push_back(std::make_shared<http_client>(threads.loop(), list, tally));
      round.back()->connect(target);
    }
    double seconds = -1;
    // Fetching starts only when every client connected; any failed connect or the 30-second limit
    // skips it and the round prints -1 seconds.
    if (wait_for([&] { return tally.connected + tally.failed >= clients; }, connect_limit) && tally.failed == 0) {
      const clock_type::time_point asked = clock_type::now();
      for (const auto& client : round) client->fetch_all();
      // The round is timed only if every client finished within 300 seconds; seconds spans from
      // before the first fetch is posted to the last finish.
      if (wait_for([&] { return tally.done + tally.failed >= clients; }, fetch_limit) && tally.done == clients) {
        std::lock_guard<std::mutex> lock(tally.mutex);
        seconds = seconds_between(asked, tally.last_done);
      }
    }
    threads.stop();
    if (seconds < 0) status = 1;
    // bytes is the list's size times the client count, what a complete round delivers, printed
    // even when the round failed.
    std::printf("http agents=%zu bytes=%llu seconds=%.6f failures=%zu\n", clients,
                static_cast<unsigned long long>(list.size() * clients), seconds, tally.failed.load());
    std::fflush(stdout);
  }
  return status;
}

}  // namespace bench::agents
