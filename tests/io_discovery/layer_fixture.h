#pragma once

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/system_error.hpp>
#include <boost/variant/get.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "io/detail/spec_parser.h"
#include "io/discovery/discovery_layer.h"
#include "io/pool.h"
#include "io/server.h"
#include "tests/io_discovery/wait.h"

namespace discovery_test {

// The layer above: keeps every event, from any thread.
class layer_events : public io::discovery_layer_events {
 public:
  void on_connected(const boost::system::error_code& code) override {
    std::lock_guard<std::mutex> guard(mutex_);
    connected_.push_back(code);
    order_.push_back(code ? "failed" : "connected");
    changed_.notify_all();
  }
  void on_disconnected() override {
    std::lock_guard<std::mutex> guard(mutex_);
    order_.push_back("disconnected");
    changed_.notify_all();
  }
  void on_data_arrived(io::request_queue& data) override {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const boost::asio::const_buffer bytes : data)
      text_.append(static_cast<const char*>(bytes.data()), bytes.size());
    changed_.notify_all();
  }

  // The first outcome, or none within the bound.
  boost::optional<boost::system::error_code> wait_connected() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, generous, [this] { return !connected_.empty(); });
    if (connected_.empty()) return boost::none;
    return connected_.front();
  }

  bool wait_text(const std::string& expected) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, generous, [&] { return text_ == expected; });
  }

  // The first count events: "connected", "failed" or "disconnected" in the order they came; fewer when no more came
  // within the bound.
  std::vector<std::string> wait_events(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, generous, [&] { return order_.size() >= count; });
    return order_;
  }

  std::string text() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
  }

  std::vector<boost::system::error_code> connected() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return connected_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<boost::system::error_code> connected_;
  std::vector<std::string> order_;
  std::string text_;
};

// A listener (with its responder when the spec asks for one) that keeps every socket it accepts. The accepting
// server may outlive it (its pending accept holds it), so what the callback touches is shared.
class listener {
 public:
  listener(io::pool& pool, const std::string& spec)
      : server_(io::server::create(pool.io_service(), io::parse_server_spec(pool.io_service(), spec), false)) {
    const boost::shared_ptr<accepted_sockets> accepted = accepted_;
    server_->start([accepted](io::stream_socket_variant& socket) {
      std::lock_guard<std::mutex> guard(accepted->mutex);
      accepted->sockets.push_back(socket);
      accepted->changed.notify_all();
    });
  }

  // A listener whose stream and datagram endpoints share a port number the system had free; "%u" in spec stands
  // for that number.
  static boost::shared_ptr<listener> on_shared_port(io::pool& pool, const std::string& spec) {
    for (int attempt = 0;; ++attempt) {
      boost::asio::ip::tcp::acceptor probe(pool.io_service(),
                                           boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
      const std::string port = std::to_string(probe.local_endpoint().port());
      probe.close();
      std::string filled = spec;
      filled.replace(filled.find("%u"), 2, port);
      try {
        return boost::make_shared<listener>(pool, filled);
      } catch (const boost::system::system_error&) {
        // Taken by someone else meanwhile: another port.
        if (attempt == 20) throw;
      }
    }
  }

  unsigned short port() const {
    return boost::apply_visitor([](const auto& endpoint) { return carrier_port(endpoint); }, server_->local_endpoint());
  }

  boost::optional<io::stream_socket_variant> wait_accepted() {
    std::unique_lock<std::mutex> lock(accepted_->mutex);
    if (!accepted_->changed.wait_for(lock, generous, [this] { return !accepted_->sockets.empty(); }))
      return boost::none;
    return accepted_->sockets.front();
  }

  std::size_t accepted() const {
    std::lock_guard<std::mutex> guard(accepted_->mutex);
    return accepted_->sockets.size();
  }

 private:
  struct accepted_sockets {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<io::stream_socket_variant> sockets;
  };

  template <typename E>
  static unsigned short carrier_port(const E& endpoint) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(endpoint.data())->sin_port);
  }

  boost::shared_ptr<accepted_sockets> accepted_ = boost::make_shared<accepted_sockets>();
  boost::shared_ptr<io::server> server_;
};

}  // namespace discovery_test
