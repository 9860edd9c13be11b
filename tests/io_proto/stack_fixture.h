#pragma once

// Whole layer stacks on loopback: a recorder as a text layer's events sink, a scripted peer that speaks the wire by
// hand (with its own zlib streams), and a fixture that joins two stacks the way the proxy does: one connects, the
// other takes the accepted socket.

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/detail/loop_sockets.h"
#include "io/log_capture.h"
#include "io/pool.h"
#include "io/proto/params.h"
#include "io/proto/text_protocol_layer.h"
#include "support/stepped_peer.h"
#include "support/watched.h"

namespace stack_test {

using io::request_queue;
using io::proto::text_protocol_layer;
typedef std::vector<std::string> lines_t;

// Waits end as soon as their condition holds; this only bounds a broken run.
constexpr std::chrono::seconds generous{30};

inline std::string bytes_of(const request_queue& queue) {
  std::string text;
  for (boost::asio::const_buffer b : queue) text.append(static_cast<const char*>(b.data()), b.size());
  return text;
}

inline request_queue chunk_of(const std::string& bytes) {
  return request_queue::from_cloned_data(bytes.data(), bytes.size(), request_queue::callback_type());
}

// Deterministic bytes, so that a lost or reordered piece shows.
inline char pattern_byte(std::uint64_t i, unsigned seed) {
  return static_cast<char>((i * 131 + seed * 7 + (i >> 11)) & 0xff);
}

inline std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern_byte(i, seed);
  return bytes;
}

// Everything one text layer reports, each command as a line "<seq> <name> <size|-> <params> [<body>]".
class link_recorder_t : public io::proto::text_protocol_layer_events,
                        public boost::enable_shared_from_this<link_recorder_t> {
 public:
  typedef std::function<void(text_protocol_layer& layer, const std::string& name)> hook_t;

  // Run from the events, on the link's strand.
  hook_t header_hook;
  hook_t command_hook;

  // Becomes the layer's sink; one layer per recorder.
  void watch(const boost::shared_ptr<text_protocol_layer>& layer) {
    layer_ = layer.get();
    layer->set_events(shared_from_this());
  }

  void on_connected(const boost::system::error_code& code) override {
    watched_.change([&] { connects_.push_back(code); });
  }
  void on_disconnected() override {
    watched_.change([&] { ++disconnects_; });
  }
  void on_command_header(std::uint32_t, const std::string& name, const boost::optional<std::uint64_t>&,
                         const io::proto::params_range&) override {
    if (header_hook) header_hook(*layer_, name);
  }
  void on_command(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& size,
                  const io::proto::params_range& params, std::vector<char>& body) override {
    const std::string line = std::to_string(seq) + " " + name + " " + (size ? std::to_string(*size) : "-") + " " +
                             std::string(params.begin(), params.end()) + " [" + std::string(body.begin(), body.end()) +
                             "]";
    std::vector<std::string> decoded = io::proto::parse_params(params);
    watched_.change([&] {
      commands_.push_back(line);
      params_.push_back(decoded);
    });
    if (command_hook) command_hook(*layer_, name);
  }
  void on_body_progress(std::uint64_t length, std::uint64_t received) override {
    watched_.change([&] {
      if (received < last_progress_ || received > length) progress_in_order_ = false;
      last_progress_ = received == length ? 0 : received;
    });
  }
  void on_raw_data(request_queue& data) override {
    watched_.change([&] { raw_ += bytes_of(data); });
  }
  void on_violation(const char* text) override {
    watched_.change([&] { violations_.push_back(text); });
  }

  bool wait_commands(std::size_t count) {
    return watched_.wait([&] { return commands_.size() >= count; }, generous);
  }
  bool wait_raw(std::size_t bytes) {
    return watched_.wait([&] { return raw_.size() >= bytes; }, generous);
  }
  bool wait_connected(std::size_t count = 1) {
    return watched_.wait([&] { return connects_.size() >= count; }, generous);
  }
  bool wait_disconnected(int count = 1) {
    return watched_.wait([&] { return disconnects_ >= count; }, generous);
  }
  bool wait_violation() {
    return watched_.wait([&] { return !violations_.empty(); }, generous);
  }

  lines_t commands() const {
    return watched_.locked([&] { return commands_; });
  }
  std::vector<lines_t> params() const {
    return watched_.locked([&] { return params_; });
  }
  std::string raw() const {
    return watched_.locked([&] { return raw_; });
  }
  lines_t violations() const {
    return watched_.locked([&] { return violations_; });
  }
  std::vector<boost::system::error_code> connects() const {
    return watched_.locked([&] { return connects_; });
  }
  int disconnects() const {
    return watched_.locked([&] { return disconnects_; });
  }
  bool progress_in_order() const {
    return watched_.locked([&] { return progress_in_order_; });
  }

 private:
  text_protocol_layer* layer_ = nullptr;
  test_support::watched_t watched_;
  lines_t commands_;
  std::vector<lines_t> params_;
  std::string raw_;
  lines_t violations_;
  std::vector<boost::system::error_code> connects_;
  int disconnects_ = 0;
  std::uint64_t last_progress_ = 0;
  bool progress_in_order_ = true;
};

// One direction of zlib each way, set up the way every peer of the protocol sets its streams up.
class zlib_peer_codec_t {
 public:
  zlib_peer_codec_t() {
    std::memset(&deflater_, 0, sizeof deflater_);
    std::memset(&inflater_, 0, sizeof inflater_);
    EXPECT_EQ(Z_OK, deflateInit2(&deflater_, -1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY));
    EXPECT_EQ(Z_OK, inflateInit(&inflater_));
  }
  ~zlib_peer_codec_t() {
    deflateEnd(&deflater_);
    inflateEnd(&inflater_);
  }
  zlib_peer_codec_t(const zlib_peer_codec_t&) = delete;
  zlib_peer_codec_t& operator=(const zlib_peer_codec_t&) = delete;

  // The bytes compressed and flushed, so the other end can decode them at once.
  std::string deflate_sync(const std::string& plain) { return deflate_with(plain, Z_SYNC_FLUSH); }
  // The same, and the stream ends behind them (Z_FINISH): nothing compressed may follow.
  std::string deflate_finish(const std::string& plain) { return deflate_with(plain, Z_FINISH); }

  // False on a stream error.
  bool inflate_some(const std::string& compressed, std::string& plain) {
    inflater_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    inflater_.avail_in = static_cast<uInt>(compressed.size());
    unsigned char area[4096];
    do {
      inflater_.next_out = area;
      inflater_.avail_out = sizeof area;
      const int code = inflate(&inflater_, Z_NO_FLUSH);
      if (code != Z_OK && code != Z_BUF_ERROR) return false;
      plain.append(reinterpret_cast<char*>(area), sizeof area - inflater_.avail_out);
    } while (inflater_.avail_out == 0);
    return true;
  }

 private:
  std::string deflate_with(const std::string& plain, int flush) {
    deflater_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    deflater_.avail_in = static_cast<uInt>(plain.size());
    std::string out;
    unsigned char area[4096];
    int code;
    do {
      deflater_.next_out = area;
      deflater_.avail_out = sizeof area;
      code = deflate(&deflater_, flush);
      EXPECT_TRUE(code == Z_OK || code == Z_BUF_ERROR || (flush == Z_FINISH && code == Z_STREAM_END)) << code;
      out.append(reinterpret_cast<char*>(area), sizeof area - deflater_.avail_out);
    } while (deflater_.avail_out == 0 && code != Z_STREAM_END);
    return out;
  }

  z_stream deflater_;
  z_stream inflater_;
};

// The far end of a link, driven from the test thread on its own event loop; every step is bounded in time.
class tcp_peer_t : public test_support::stepped_peer_t<boost::asio::ip::tcp::socket> {
 public:
  typedef boost::asio::ip::tcp tcp;

  tcp_peer_t() : stepped_peer_t(generous) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // Connects to its own listener and hands the accepted end, made on loop, to the caller, as the accepting server
  // hands an agent's socket to its layer.
  boost::shared_ptr<io::stream_socket_t<tcp>> connect_and_hand_over(boost::asio::io_context& loop) {
    auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(loop);
    boost::system::error_code connected = boost::asio::error::timed_out;
    boost::system::error_code accept_result = boost::asio::error::timed_out;
    acceptor_.async_accept(*accepted, [&](const boost::system::error_code& e) { accept_result = e; });
    socket_.async_connect(acceptor_.local_endpoint(), [&](const boost::system::error_code& e) { connected = e; });
    run();
    EXPECT_FALSE(connected) << connected.message();
    EXPECT_FALSE(accept_result) << accept_result.message();
    return accepted;
  }

  // Takes the next connection to the listener as a socket made on loop; null when none came in time.
  boost::shared_ptr<io::stream_socket_t<tcp>> accept_onto(boost::asio::io_context& loop) {
    auto accepted = boost::make_shared<io::stream_socket_t<tcp>>(loop);
    boost::system::error_code result = boost::asio::error::timed_out;
    acceptor_.async_accept(*accepted, [&](const boost::system::error_code& e) { result = e; });
    run();
    if (result) return nullptr;
    return accepted;
  }

  // Whatever arrives next; empty after a close, an error or the time limit.
  std::string read_some() {
    char area[65536];
    std::size_t got = 0;
    socket_.async_read_some(boost::asio::buffer(area),
                            [&](const boost::system::error_code&, std::size_t n) { got = n; });
    run();
    return std::string(area, got);
  }

  // Reads and inflates until the plain text holds size bytes; false on a stream error, a close or the time limit.
  bool read_inflated(zlib_peer_codec_t& codec, std::size_t size, std::string& plain) {
    char area[8192];
    while (plain.size() < size) {
      std::size_t got = 0;
      boost::system::error_code result = boost::asio::error::timed_out;
      socket_.async_read_some(boost::asio::buffer(area), [&](const boost::system::error_code& e, std::size_t n) {
        result = e;
        got = n;
      });
      run();
      if (result) return false;
      if (!codec.inflate_some(std::string(area, got), plain)) return false;
    }
    return true;
  }

 protected:
  void cancel_operations() override {
    stepped_peer_t::cancel_operations();
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
  }

 private:
  tcp::acceptor acceptor_{loop_};
};

// The pool runs the stacks; the capture outlives the pool, whose threads log until they are joined, and the
// recorders outlive it too, since its threads run their hooks.
class stack_fixture : public ::testing::Test {
 protected:
  // A recorder for one more layer; it lives as long as the fixture, beyond the pool threads that run its hooks.
  link_recorder_t& recorder() {
    more_recorders_.push_back(boost::make_shared<link_recorder_t>());
    return *more_recorders_.back();
  }

  boost::shared_ptr<text_protocol_layer> make_layer(
      link_recorder_t& recorder,
      const io::proto::text_protocol_layer_options& options = io::proto::text_protocol_layer_options()) {
    boost::shared_ptr<text_protocol_layer> layer = text_protocol_layer::create(pool.io_service(), options);
    recorder.watch(layer);
    return layer;
  }

  // A layer that takes the accepted end of a connection whose other end the scripted peer holds.
  boost::shared_ptr<text_protocol_layer> attach_to_peer(link_recorder_t& recorder, tcp_peer_t& to) {
    boost::shared_ptr<text_protocol_layer> layer = make_layer(recorder);
    layer->attach(to.connect_and_hand_over(pool.io_service()));
    return layer;
  }

  // Two stacks joined as the proxy joins them: server connects to a listener, agent takes the accepted socket.
  void join_stacks() {
    server = make_layer(server_events);
    agent = make_layer(agent_events);
    server->connect("127.0.0.1:" + std::to_string(listener.port()));
    boost::shared_ptr<io::stream_socket_t<boost::asio::ip::tcp>> accepted = listener.accept_onto(pool.io_service());
    ASSERT_TRUE(accepted);
    agent->attach(accepted);
    ASSERT_TRUE(server_events.wait_connected());
    ASSERT_FALSE(server_events.connects().front());
  }

  log_capture_t log;
  std::deque<boost::shared_ptr<link_recorder_t>> more_recorders_;
  boost::shared_ptr<link_recorder_t> server_sink_ = boost::make_shared<link_recorder_t>();
  boost::shared_ptr<link_recorder_t> agent_sink_ = boost::make_shared<link_recorder_t>();
  link_recorder_t& server_events = *server_sink_;
  link_recorder_t& agent_events = *agent_sink_;
  tcp_peer_t listener;
  io::pool pool{2, "thr"};
  boost::shared_ptr<text_protocol_layer> server;
  boost::shared_ptr<text_protocol_layer> agent;
};

}  // namespace stack_test
