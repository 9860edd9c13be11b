#pragma once

// A pool, a transport layer with a recording upper layer, and a scripted peer on loopback for each stream kind.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/detail/loop_sockets.h"
#include "io/log_capture.h"
#include "io/pool.h"
#include "io/transport_layer.h"
#include "support/stepped_peer.h"
#include "tests/io_detail/addresses.h"

namespace transport_test {

// Waits return as soon as their condition holds; this only bounds a broken run.
constexpr std::chrono::seconds generous{30};

// The upper layer: records every event, and whether each one ran on the transport's strand.
class recorder_t : public io::transport_layer_events {
 public:
  void watch(const io::transport_layer::strand_ptr& strand) { strand_ = strand; }

  void on_connected(const boost::system::error_code& error) override {
    record("connected", [&] { connected_.push_back(error); });
  }
  void on_disconnected() override {
    record("disconnected", [&] { ++disconnected_; });
  }
  void on_data_arrived(io::request_queue& data) override {
    record("data", [&] {
      if (data.head() == nullptr || data.head() != data.tail()) {
        ++malformed_chunks_;
        return;
      }
      boost::asio::const_buffer bytes = data.head()->const_buffer();
      received_.append(static_cast<const char*>(bytes.data()), bytes.size());
      chunk_sizes_.push_back(bytes.size());
    });
    if (data_hook) data_hook(data);
  }
  void on_input_ended() override {
    record("input ended", [] {});
  }
  void on_input_end_seen() override {
    record("end seen", [] {});
  }

  // Runs after the chunk is recorded, outside the recorder's lock.
  std::function<void(io::request_queue&)> data_hook;

  bool wait_connected(std::size_t count = 1) {
    return wait_until([count](const recorder_t& r) { return r.connected_.size() >= count; });
  }
  bool wait_disconnected(int count = 1, std::chrono::milliseconds limit = generous) {
    return wait_until([count](const recorder_t& r) { return r.disconnected_ >= count; }, limit);
  }
  bool wait_received(std::size_t bytes) {
    return wait_until([bytes](const recorder_t& r) { return r.received_.size() >= bytes; });
  }
  bool wait_event(const std::string& event) {
    return wait_until([&event](const recorder_t& r) {
      return std::find(r.sequence_.begin(), r.sequence_.end(), event) != r.sequence_.end();
    });
  }

  std::vector<boost::system::error_code> connected() const {
    return locked([&] { return connected_; });
  }
  int disconnected() const {
    return locked([&] { return disconnected_; });
  }
  std::string received() const {
    return locked([&] { return received_; });
  }
  std::vector<std::size_t> chunk_sizes() const {
    return locked([&] { return chunk_sizes_; });
  }
  std::vector<std::string> sequence() const {
    return locked([&] { return sequence_; });
  }
  int events() const {
    return locked([&] { return static_cast<int>(sequence_.size()); });
  }
  bool all_on_strand() const {
    return locked([&] { return off_strand_ == 0; });
  }
  bool chunks_well_formed() const {
    return locked([&] { return malformed_chunks_ == 0; });
  }

 private:
  // The predicate runs under the recorder's lock: it reads the fields, not the locking accessors.
  template <typename Predicate>
  bool wait_until(Predicate done, std::chrono::milliseconds limit = generous) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return done(*this); });
  }
  template <typename Change>
  void record(const char* event, Change change) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!strand_ || !strand_->running_in_this_thread()) ++off_strand_;
    sequence_.push_back(event);
    change();
    changed_.notify_all();
  }
  template <typename Read>
  auto locked(Read read) const -> decltype(read()) {
    std::lock_guard<std::mutex> guard(mutex_);
    return read();
  }

  io::transport_layer::strand_ptr strand_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<boost::system::error_code> connected_;
  int disconnected_ = 0;
  std::string received_;
  std::vector<std::size_t> chunk_sizes_;
  std::vector<std::string> sequence_;
  int off_strand_ = 0;
  int malformed_chunks_ = 0;
};

// The capture outlives the pool, whose threads log until they are joined. A derived fixture's members go before the
// pool does: whatever a pool thread or the pool's end may still call is shared with it (the recorders here), never
// a plain member.
class transport_fixture : public ::testing::Test {
 protected:
  void make_transport(const io::transport_layer_options& options = io::transport_layer_options()) {
    transport = io::transport_layer::create(pool.io_service(), options);
    transport->set_events(events);
    events->watch(transport->strand());
  }

  // Bounded wait for a log line that ends with text.
  bool wait_for_log(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + generous;
    while (log.find_ending(text) < 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  int count_log_endings(const std::string& text) const {
    int count = 0;
    for (const std::string& line : log.lines())
      if (log_capture_t::ends_with(line, text)) ++count;
    return count;
  }

  // Runs work on the transport's strand and waits for it: no connect or read completion of the transport can
  // run in the meantime.
  void on_strand(const std::function<void()>& work) {
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    boost::asio::post(*transport->strand(), [&] {
      work();
      std::lock_guard<std::mutex> guard(mutex);
      done = true;
      ran.notify_all();
    });
    std::unique_lock<std::mutex> guard(mutex);
    ASSERT_TRUE(ran.wait_for(guard, generous, [&] { return done; }));
  }

  // The link's name as the strand sees it: once the link runs, the name is the strand's alone.
  std::string name_on_strand() {
    std::string name;
    on_strand([&] { name = transport->name(); });
    return name;
  }

  // Lets every handler already queued on the pool run: a round trip through the transport's strand and then
  // some slack for handlers off the strand.
  void settle() {
    on_strand([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  log_capture_t log;
  io::pool pool{2, "thr"};
  boost::shared_ptr<recorder_t> events = boost::make_shared<recorder_t>();
  boost::shared_ptr<io::transport_layer> transport;
};

// Request completions and done callbacks, which run on pool threads or inside send. A write still queued when a
// test ends is released as the pool goes, after the test's locals and a derived fixture's members: the callbacks
// share the record, so a late one never writes into a recorder that is gone.
class completions_t {
 public:
  io::request_queue::callback_type of(int id) {
    return [record = record_, id](bool sent) { record->add_run(std::to_string(id) + (sent ? ":sent" : ":unsent")); };
  }
  // Each call is recorded with how many request completions had run before it.
  io::transport_layer::send_done_type done() {
    return [record = record_](bool written) { record->add_done(written); };
  }
  bool wait_runs(std::size_t count) {
    return record_->wait([count](const record_t& r) { return r.runs.size() >= count; });
  }
  bool wait_done() {
    return record_->wait([](const record_t& r) { return !r.done.empty(); });
  }
  std::vector<std::string> runs() const {
    std::lock_guard<std::mutex> guard(record_->mutex);
    return record_->runs;
  }
  std::vector<std::string> done_calls() const {
    std::lock_guard<std::mutex> guard(record_->mutex);
    return record_->done;
  }

 private:
  struct record_t {
    void add_run(std::string run) {
      std::lock_guard<std::mutex> guard(mutex);
      runs.push_back(std::move(run));
      changed.notify_all();
    }
    void add_done(bool written) {
      std::lock_guard<std::mutex> guard(mutex);
      done.push_back((written ? "written after " : "dropped after ") + std::to_string(runs.size()));
      changed.notify_all();
    }
    template <typename Predicate>
    bool wait(Predicate holds) {
      std::unique_lock<std::mutex> guard(mutex);
      return changed.wait_for(guard, generous, [&] { return holds(*this); });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> runs;
    std::vector<std::string> done;
  };

  std::shared_ptr<record_t> record_ = std::make_shared<record_t>();
};

// Deterministic bytes, so that a reordered or lost piece shows.
inline std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) & 0xff);
  return bytes;
}

// The port of an IPv4 or IPv6 carrier address (both keep it at the same place).
template <typename Endpoint>
unsigned carrier_port(const Endpoint& endpoint) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(endpoint.data())->sin_port);
}

// The close-on-exec flag of this process's socket whose local port is port: 1 set, 0 clear, -1 not found.
inline int close_on_exec_of_socket_at(unsigned port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int result = -1;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) continue;
    if (ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port) != port) continue;
    result = (fcntl(fd, F_GETFD) & FD_CLOEXEC) ? 1 : 0;
    break;
  }
  closedir(dir);
  return result;
}

// The other end of the link, driven step by step from the test thread on its own event loop.
template <typename P>
class scripted_peer_t : public test_support::stepped_peer_t<typename P::socket> {
  using base = test_support::stepped_peer_t<typename P::socket>;
  using base::loop_;
  using base::run;
  using base::socket_;

 public:
  typedef typename P::endpoint endpoint_type;
  typedef typename P::socket socket_type;
  // What the accepting server hands over: a socket on the program's own executor.
  typedef io::stream_socket_t<P> handed_type;

  // Without listen the port stays taken and every connect to it is refused.
  explicit scripted_peer_t(const endpoint_type& listen_at, bool listen = true) : base(generous) {
    boost::system::error_code error;
    acceptor_.open(listen_at.protocol(), error);
    if (!error) acceptor_.bind(listen_at, error);
    if (!error && listen) acceptor_.listen(boost::asio::socket_base::max_listen_connections, error);
    listening_ = !error;
  }

  // Bound (and listening when asked): false where the host lacks the address, as ::1 may be.
  bool listening() const { return listening_; }
  endpoint_type listening_at() const { return acceptor_.local_endpoint(); }

  // Takes the transport's connection.
  bool accept() {
    boost::system::error_code result = boost::asio::error::timed_out;
    acceptor_.async_accept(socket_, [&](const boost::system::error_code& e) { result = e; });
    run();
    return !result;
  }

  // Connects to its own listener and hands over the accepted end, made on loop, as the accepting server would.
  boost::shared_ptr<handed_type> connect_and_hand_over(boost::asio::io_context& loop) {
    boost::system::error_code result = boost::asio::error::timed_out;
    socket_.async_connect(listening_at(), [&](const boost::system::error_code& e) { result = e; });
    run();
    EXPECT_FALSE(result) << result.message();
    auto accepted = boost::make_shared<handed_type>(loop);
    acceptor_.accept(*accepted);
    return accepted;
  }

  void close() { socket_.close(); }
  // Closes with a reset instead of the orderly end, so the transport's writes fail too.
  void reset() {
    socket_.set_option(boost::asio::socket_base::linger(true, 0));
    socket_.close();
  }

  socket_type& socket() { return socket_; }

 protected:
  void cancel_operations() override {
    base::cancel_operations();
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
  }

 private:
  typename P::acceptor acceptor_{loop_};
  bool listening_ = false;
};

// The stream kinds as the tests meet them: where a peer listens, and whether the host may lack the kind.
struct tcp4_kind {
  typedef boost::asio::ip::tcp protocol;
  static constexpr bool may_be_missing = false;
  static protocol::endpoint listen_at() { return {boost::asio::ip::address_v4::loopback(), 0}; }
};

struct tcp6_kind {
  typedef boost::asio::ip::tcp protocol;
  static constexpr bool may_be_missing = true;
  static protocol::endpoint listen_at() { return {boost::asio::ip::address_v6::loopback(), 0}; }
};

struct spx_kind {
  typedef io::detail::ipx::spx protocol;
  static constexpr bool may_be_missing = false;
  static protocol::endpoint listen_at() {
    return protocol::endpoint(io_detail_test::ipx_address("00000000", "000000000000", 0));
  }
};

// "*0" names port 0 itself: the system picks a free port.
struct nbs_kind {
  typedef io::detail::netbios::nbs protocol;
  static constexpr bool may_be_missing = false;
  static protocol::endpoint listen_at() { return protocol::endpoint(io_detail_test::nb_address("*0", 0), 0); }
};

}  // namespace transport_test
