#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>
#include <boost/variant/get.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "io/detail/spec_parser.h"
#include "io/log_capture.h"
#include "io/pool.h"
#include "io/server.h"

namespace {

// Plain accepts made anywhere in this test program. A socket taken by one lacks close-on-exec until someone sets
// it, and a child started on another thread meanwhile inherits it.
std::atomic<int> plain_accepts{0};

}  // namespace

// Stands in for the C library's accept in this program alone; the rest of the tests still get a working accept.
extern "C" int accept(int descriptor, sockaddr* address, socklen_t* length) {
  ++plain_accepts;
  return ::accept4(descriptor, address, length, 0);
}

namespace {

TEST(server, accepts_every_socket_close_on_exec_from_the_start) {
  log_capture_t log;
  io::pool pool(1, "thr");
  std::mutex mutex;
  std::condition_variable changed;
  // Kept, so that its descriptor stays open until the test has looked at it.
  boost::optional<io::stream_socket_variant> accepted;
  boost::shared_ptr<io::server> server =
      io::server::create(pool.io_service(), io::parse_server_spec(pool.io_service(), "ip(127.0.0.1),port(0)"), false);
  server->start([&](io::stream_socket_variant& socket) {
    std::lock_guard<std::mutex> guard(mutex);
    accepted = socket;
    changed.notify_all();
  });

  const int before = plain_accepts;
  boost::asio::io_context loop;
  boost::asio::ip::tcp::socket client(loop);
  client.connect(boost::get<boost::asio::ip::tcp::endpoint>(server->local_endpoint()));
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return accepted.has_value(); }));
  const int flags = fcntl(
      boost::get<boost::shared_ptr<io::stream_socket_t<boost::asio::ip::tcp>>>(*accepted)->native_handle(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_EQ(before, plain_accepts) << "the socket was accepted without close-on-exec";
}

}  // namespace
