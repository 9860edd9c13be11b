#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>

namespace test_support {

// The far end of a link under test, driven step by step from the test thread on its own event loop; every step
// ends within the time limit.
template <typename Socket>
class stepped_peer_t {
 public:
  explicit stepped_peer_t(std::chrono::seconds limit) : limit_(limit) {}

  bool write(const std::string& bytes) {
    boost::system::error_code result = boost::asio::error::timed_out;
    boost::asio::async_write(socket_, boost::asio::buffer(bytes),
                             [&](const boost::system::error_code& e, std::size_t) { result = e; });
    run();
    return !result;
  }

  // Exactly size bytes, or what came before an error or the time limit.
  std::string read(std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    boost::asio::async_read(socket_, boost::asio::buffer(&bytes[0], size),
                            [&](const boost::system::error_code&, std::size_t n) { got = n; });
    run();
    bytes.resize(got);
    return bytes;
  }

  // True once the other end has closed (end of file or reset) within the time limit.
  bool read_until_closed() {
    boost::system::error_code result;
    std::function<void()> next;
    char sink[4096];
    next = [&] {
      socket_.async_read_some(boost::asio::buffer(sink), [&](const boost::system::error_code& e, std::size_t) {
        if (e)
          result = e;
        else
          next();
      });
    };
    next();
    run();
    return static_cast<bool>(result);
  }

 protected:
  void run() {
    loop_.restart();
    loop_.run_for(limit_);
  }

  const std::chrono::seconds limit_;
  boost::asio::io_context loop_;
  Socket socket_{loop_};
};

}  // namespace test_support
