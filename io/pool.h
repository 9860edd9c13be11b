#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>

namespace io {

// The process's one event loop and the named threads that run it; every completion handler runs on them.
class pool : boost::noncopyable {
 public:
  // Makes the loop's socket watch (io/oneshot_epoll.h), then starts count threads named "<name>:0", "<name>:1", ...;
  // none for 0, and then nothing posted ever runs. Throws when the watch or a thread cannot be had.
  pool(std::uint32_t count, const char* name);
  // Stops the loop, waits for the running handlers to return and joins; queued handlers are dropped uncalled.
  ~pool();

  boost::asio::io_context& io_service() { return io_service_; }

  // The thread body: serves the loop until it is stopped, surviving handlers that throw.
  void run();

 private:
  void stop_and_join();

  boost::asio::io_context io_service_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::thread_group threads_;
};

}  // namespace io
