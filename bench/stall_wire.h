#pragma once

// A peer of the in-process proxy played on a blocking loopback socket: it numbers what it sends as an agent or the
// server would, and every wait has a deadline, so a proxy that stops answering cannot hold the bench.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/noncopyable.hpp>
#include <chrono>
#include <string>

namespace bench {

class stall_peer : boost::noncopyable {
 public:
  typedef std::chrono::steady_clock::time_point deadline_t;

  explicit stall_peer(boost::asio::io_context& io) : socket(io) {}

  // "<seq> command", the next number of this peer; false when not all of it went out by the deadline.
  bool sends(const std::string& command, deadline_t deadline);
  // The waits below take nothing when they fail, so a wait that ended at its deadline can be repeated; one given a
  // deadline already past takes only what has arrived.
  // The next line with its "\r\n"; false at the deadline or the link's end.
  bool line(std::string& out, deadline_t deadline);
  // The next command whole: its line and, behind a " T<length>" marker, its body with the closing "\r\n".
  bool command(std::string& out, deadline_t deadline);

  boost::asio::ip::tcp::socket socket;
  int seq = 0;

 private:
  // Waits until the socket is ready for events (poll's) or the deadline has passed; a deadline already past looks
  // once without waiting.
  bool ready(short events, deadline_t deadline);
  // Reads until buffered_ holds at least size bytes.
  bool fill(std::size_t size, deadline_t deadline);
  // The length of the first line in buffered_ with its "\r\n", read as far as needed; 0 at the deadline or the end.
  std::size_t header_end(deadline_t deadline);

  std::string buffered_;
};

}  // namespace bench
