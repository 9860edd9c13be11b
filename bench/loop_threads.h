#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

namespace bench {

// One event loop served by a few threads. Whatever uses the loop is made after this object and stopped with stop()
// before it goes, so no handler runs while its objects are destroyed, and no socket outlives the loop.
class loop_threads : boost::noncopyable {
 public:
  explicit loop_threads(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~loop_threads() { stop(); }

  boost::asio::io_context& loop() { return loop_; }

  // Returns once no handler runs any more; the handlers still queued are dropped with the loop.
  void stop() {
    loop_.stop();
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }

 private:
  // A handler that throws costs its own connection only.
  void serve() {
    for (;;) {
      try {
        loop_.run();
        return;
      } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench: a handler failed: %s\n", failure.what());
      }
    }
  }

  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{loop_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace bench
