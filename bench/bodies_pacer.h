#pragma once

// Writes for many peers from one thread. Each writer's stream is a head (a command line), a body of filler bytes (or
// of given bytes, shared by every writer that sends them) and a tail; it sends an opening part of the stream as fast as
// its socket takes it, then trickles the rest, step bytes every gap, until the stream is out, the socket fails or the
// pacer stops. One thread serves thousands of writers, so a bench of hostile peers costs neither a thread nor a body's
// copy per peer.

#include <atomic>
#include <boost/noncopyable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class pacer : boost::noncopyable {
 public:
  typedef std::chrono::steady_clock clock_type;

  struct plan {
    int fd = -1;
    std::string head;
    std::uint64_t body = 0;
    // The body's bytes when given (body is then their size); filler otherwise.
    std::shared_ptr<const std::string> content;
    std::string tail;
    // Bytes of the whole stream sent at once; the rest goes step bytes each gap (none when step is 0).
    std::uint64_t opening = 0;
    std::uint64_t step = 0;
    std::chrono::milliseconds gap{0};
  };

  pacer() = default;
  ~pacer() { stop(); }

  // Before start().
  void add(plan how);
  void start();
  void stop();

  // Until every writer has sent its opening (or failed), or no opening byte moved for quiet; at most longest.
  void settle(std::chrono::milliseconds quiet, std::chrono::seconds longest) const;
  // Whether every writer has sent its whole stream.
  bool all_done() const { return done_ == writers_.size(); }
  std::uint64_t written() const { return written_; }
  std::size_t failed() const { return failed_; }

 private:
  struct writer {
    plan how;
    std::uint64_t size = 0;
    std::uint64_t sent = 0;
    clock_type::time_point opened{};
    bool opening_done = false;
    bool over = false;
  };

  void run();
  // What the writer may have sent by now.
  static std::uint64_t allowed(const writer& one, clock_type::time_point now);
  // Sends what is allowed and the socket takes; false when the socket failed.
  bool send_some(writer& one, std::uint64_t limit);
  void finish_opening(writer& one, clock_type::time_point now);

  std::vector<writer> writers_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> opening_written_{0};
  std::atomic<std::size_t> openings_done_{0};
  std::atomic<std::size_t> done_{0};
  std::atomic<std::size_t> failed_{0};
};

}  // namespace bench
