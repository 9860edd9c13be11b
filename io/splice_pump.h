#pragma once

#include <sys/types.h>

#include <boost/asio/socket_base.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/native_link.h"
#include "io/request_queue.h"
#include "io/splice_pipe.h"
#include "io/splice_pipe_pool.h"
#include "io/strand.h"

namespace io {

// What a pump moves bytes with: splice(2) itself, unless a test stands in for it.
typedef ssize_t (*splice_call)(int from, int to, std::size_t length, unsigned flags);
ssize_t system_splice(int from, int to, std::size_t length, unsigned flags);

// Moves one direction of a relayed pair from socket to socket through a pipe with splice(2), so that the bytes never
// enter user space. The source is read only while the pipe is empty: a destination that takes nothing stops the
// source being read, and the pipe bounds what is held. With a pool, the pipe goes back to it whenever it is empty and
// the source has nothing to read, so an idle direction holds none, and a pipe that a fill leaves full grows while the
// pool allows. The source's orderly end is reported on its link once the pipe has drained into the destination; a
// failed read or write drops the link it failed on, as the transport's own would. Bytes that wait in the pipe while
// the destination's peer takes none of the output for the output stall time drop the destination, as a layered link's
// output stall does. Everything on the pair's strand, and the links' transports read neither socket meanwhile.
class splice_pump final : public boost::enable_shared_from_this<splice_pump>,
                          public ready_listener,
                          boost::noncopyable {
 public:
  // A socket refused splice: leftover holds, in order, what the pipe still held for the destination.
  typedef boost::function<void(request_queue&& leftover)> refused_type;

  // Splices in a row before the strand's other handlers get their turn.
  static constexpr int steps_per_wakeup = 16;
  // What one read at TCP's urgent mark takes, through user space, before splicing goes on: within any pipe's room.
  static constexpr std::size_t urgent_read_size = 4096;

  // Throws what splice_pipe throws. Without a pool the pump keeps its first pipe to the end. output_stall_time: how
  // long bytes may wait on the destination with none of them written; zero: for ever.
  splice_pump(const strand_ptr& strand, const boost::shared_ptr<native_link>& from,
              const boost::shared_ptr<native_link>& to, splice_call call, refused_type refused,
              const boost::shared_ptr<splice_pipe_pool>& pool = boost::shared_ptr<splice_pipe_pool>(),
              std::chrono::milliseconds output_stall_time = std::chrono::milliseconds::zero());
  ~splice_pump();

  // Moves from the next turn of the strand on.
  void start();
  // For good: waits still queued do nothing. Returns what the pipe held for the destination.
  request_queue stop();

  // Bytes written to the destination.
  std::uint64_t moved() const { return moved_; }
  // Bytes the pipe holds for the destination.
  std::size_t held() const { return in_pipe_; }

 private:
  enum class step { go_on, waits, stopped };

  // ready_listener: a link's wait ended. A link let go meanwhile stops the pump at the next run.
  strand_type& strand() override { return *strand_; }
  void on_ready(const boost::system::error_code& error) override;

  void run();
  step fill(native_link& from);
  static bool at_urgent_mark(native_link& from);
  step read_past_mark(native_link& from);
  step drain(native_link& to);
  // A splice that moved nothing on link, which the pump waits on for what: wait, go on, or stop.
  step after_error(int error, native_link& link, boost::asio::socket_base::wait_type what);
  void wait(native_link& link, boost::asio::socket_base::wait_type what);
  void refuse();
  // A bulk source wakes nobody until it holds another pipeful; a source the pump waits on, or lets go of, wakes at its
  // first byte again.
  void raise_watermark(native_link& from);
  void lower_watermark(native_link& from);
  void let_go_of_source();
  request_queue empty_pipe();
  std::unique_ptr<splice_pipe> take_pipe();
  // An empty pipe goes back to the pool while the source has nothing to read.
  void release_pipe();
  // The destination took none of the pipe's bytes: the stall watch starts unless it runs.
  void watch_stall(native_link& to);
  void arm_stall(std::chrono::steady_clock::duration after);
  void on_stall(const boost::system::error_code& error);

  struct stall_watch_t;

  const strand_ptr strand_;
  const boost::weak_ptr<native_link> from_;
  const boost::weak_ptr<native_link> to_;
  const splice_call call_;
  const refused_type refused_;
  // Writes to a socket whose peer is gone raise SIGPIPE, which ends a process that has not ignored it.
  const bool guard_writes_;
  const boost::shared_ptr<splice_pipe_pool> pool_;
  std::unique_ptr<splice_pipe> pipe_;
  // Made when the destination did not take the pipe's bytes at once, and gone once the pipe is seen empty: an idle
  // direction holds none.
  std::unique_ptr<stall_watch_t> stall_;
  std::size_t in_pipe_ = 0;
  std::uint64_t moved_ = 0;
  // The output stall time in milliseconds; 0: never.
  const std::uint32_t stall_ms_;
  bool running_ = false;
  bool source_ended_ = false;
  // The last read of the source found it empty and waited, and nothing came from it since: a read that finds
  // nothing now may stand at TCP's urgent mark. Otherwise it is only empty, and the wait tells.
  bool source_waited_ = false;
  // The source's SO_RCVLOWAT is a pipeful while the pump moves a bulk transfer without waiting on it.
  bool watermark_raised_ = false;
};

}  // namespace io
