#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>

namespace test_support {

// The far end of a link under test, driven step by step from the test thread on its own event loop; every step
// ends within the time limit, the peer's own unless the step is given a shorter one to show that nothing comes.
template <typename Socket>
class stepped_peer_t {
 public:
  explicit stepped_peer_t(std::chrono::seconds limit) : limit_(limit) {}
  virtual ~stepped_peer_t() = default;

  bool write(const std::string& bytes) {
    boost::system::error_code result = boost::asio::error::timed_out;
    boost::asio::async_write(socket_, boost::asio::buffer(bytes),
                             [&](const boost::system::error_code& e, std::size_t) { result = e; });
    run();
    return !result;
  }

  // Exactly size bytes, or what came before an error or the time limit.
  std::string read(std::size_t size) { return read(size, limit_); }
  std::string read(std::size_t size, std::chrono::milliseconds limit) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    boost::asio::async_read(socket_, boost::asio::buffer(&bytes[0], size),
                            [&](const boost::system::error_code&, std::size_t n) { got = n; });
    run(limit);
    bytes.resize(got);
    return bytes;
  }

  // True once the other end has closed (end of file or reset) within the time limit.
  bool read_until_closed() { return read_until_closed(limit_); }
  bool read_until_closed(std::chrono::milliseconds limit) {
    boost::system::error_code result;
    std::function<void()> next;
    char sink[4096];
    next = [&] {
      socket_.async_read_some(boost::asio::buffer(sink), [&](const boost::system::error_code& e, std::size_t) {
        // Cancelled because the step ran out of time, not closed.
        if (e == boost::asio::error::operation_aborted) return;
        if (e)
          result = e;
        else
          next();
      });
    };
    next();
    run(limit);
    return static_cast<bool>(result);
  }

 protected:
  // Runs the loop for one step. When the step runs out of time, its operations still point at the step's locals:
  // they are cancelled and the loop runs on until their handlers are done, so that no handler outlives the frame
  // it writes into and the next step starts with nothing in flight.
  void run() { run(limit_); }
  void run(std::chrono::milliseconds limit) {
    loop_.restart();
    loop_.run_for(limit);
    if (loop_.stopped()) return;
    cancel_operations();
    loop_.restart();
    loop_.run();
  }

  // Every object a step may wait on; a derived peer whose steps wait on more objects cancels those too.
  virtual void cancel_operations() {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

  const std::chrono::seconds limit_;
  boost::asio::io_context loop_;
  Socket socket_{loop_};
};

}  // namespace test_support
