#include "io/splice_pump.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "io/detail/loop_timers.h"
#include "io/detail/weak_binder.h"
#include "io/kernel_copy.h"
#include "io/peer_progress.h"
#include "io/progress_clock.h"
#include "io/sigpipe_guard.h"
#include "kern/logger.h"

namespace io {

using detail::make_weak_binder;

namespace {

constexpr unsigned splice_flags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE;

// A pipe's slot holds a whole socket fragment, often many pages, so a pipe takes more bytes than its size; the
// kernel stops at its slots.
constexpr std::size_t fill_over_capacity = 4;

// A fill at least this large marks a bulk transfer, whose source is worth two setsockopt calls per wait.
constexpr std::size_t bulk_fill = 65536;

// With SIGPIPE blocked for the call.
ssize_t splice_without_sigpipe(splice_call call, int from, int to, std::size_t length) {
  const sigpipe_guard guard;
  return call(from, to, length, splice_flags);
}

boost::system::error_code error_of(int error) {
  return boost::system::error_code(error, boost::system::system_category());
}

}  // namespace

// Made when bytes in the pipe meet a destination that takes none of them; looks at the destination's peer a few times
// per stall time while the pipe holds bytes.
struct splice_pump::stall_watch_t {
  stall_watch_t(const loop_executor& loop, int destination, std::uint64_t moved, std::chrono::milliseconds stall)
      : timer(loop), peer(destination), moved_at_look(moved), clock(stall) {}
  steady_timer_t timer;
  peer_progress peer;
  std::uint64_t moved_at_look;
  // Quiet since the destination's peer was last seen taking bytes.
  progress_clock clock;

  // Whether the peer took bytes since the last look.
  bool took(int destination, std::uint64_t moved) {
    const bool took = peer.advanced(destination, moved != moved_at_look);
    moved_at_look = moved;
    return took;
  }
};

ssize_t system_splice(int from, int to, std::size_t length, unsigned flags) {
  return ::splice(from, nullptr, to, nullptr, length, flags);
}

splice_pump::splice_pump(const strand_ptr& strand, const boost::shared_ptr<native_link>& from,
                         const boost::shared_ptr<native_link>& to, splice_call call, refused_type refused,
                         const boost::shared_ptr<splice_pipe_pool>& pool, std::chrono::milliseconds output_stall_time)
    : strand_(strand),
      from_(from),
      to_(to),
      call_(call),
      refused_(std::move(refused)),
      guard_writes_(!sigpipe_ignored()),
      pool_(pool),
      pipe_(take_pipe()),
      stall_ms_(watch_milliseconds(output_stall_time)) {}

splice_pump::~splice_pump() {
  release_pipe();
}

std::unique_ptr<splice_pipe> splice_pump::take_pipe() {
  return pool_ ? pool_->take() : std::make_unique<splice_pipe>();
}

void splice_pump::release_pipe() {
  if (pool_ && pipe_ && in_pipe_ == 0) pool_->give_back(std::move(pipe_));
}

void splice_pump::start() {
  IO_ON_STRAND(*strand_);
  running_ = true;
  boost::asio::post(*strand_, make_weak_binder(&splice_pump::run, shared_from_this()));
}

request_queue splice_pump::stop() {
  IO_ON_STRAND(*strand_);
  running_ = false;
  let_go_of_source();
  request_queue leftover = empty_pipe();
  release_pipe();
  return leftover;
}

void splice_pump::on_ready(const boost::system::error_code& error) {
  IO_ON_STRAND(*strand_);
  // The socket's own failure shows at the splice that follows.
  if (error == boost::asio::error::operation_aborted) return;
  run();
}

void splice_pump::run() {
  IO_ON_STRAND(*strand_);
  // The owner may let go of this pump from refused_.
  const boost::shared_ptr<splice_pump> self = shared_from_this();
  for (int done = 0; done < steps_per_wakeup; ++done) {
    if (!running_) return;
    const boost::shared_ptr<native_link> from = from_.lock();
    const boost::shared_ptr<native_link> to = to_.lock();
    // A link that has gone ends the pair through its own events.
    if (!from || !to || !from->alive() || !to->alive()) {
      running_ = false;
      return;
    }
    step next;
    if (in_pipe_ > 0) {
      next = drain(*to);
    } else if (source_ended_) {
      // Every byte before the end is in the destination's socket: the end goes on behind them.
      running_ = false;
      release_pipe();
      from->end_input();
      return;
    } else {
      next = fill(*from);
    }
    if (next != step::go_on) return;
  }
  boost::asio::post(*strand_, make_weak_binder(&splice_pump::run, weak_from_this()));
}

splice_pump::step splice_pump::fill(native_link& from) {
  if (!pipe_) {
    try {
      pipe_ = take_pipe();
    } catch (const boost::system::system_error&) {
      // Out of descriptors: the layers relay from here on; the pipe held nothing.
      refuse();
      return step::stopped;
    }
  }
  const ssize_t moved =
      call_(from.native_handle(), pipe_->write_end(), fill_over_capacity * pipe_->capacity(), splice_flags);
  if (moved > 0) {
    in_pipe_ += static_cast<std::size_t>(moved);
    source_waited_ = false;
    from.note_input();
    // The pipe, not the source, stopped this fill: a bulk transfer, which a larger pipe moves in fewer splices.
    if (pool_ && in_pipe_ >= pipe_->capacity()) pool_->grow(*pipe_);
    if (static_cast<std::size_t>(moved) >= bulk_fill) raise_watermark(from);
    return step::go_on;
  }
  if (moved == 0) {
    source_ended_ = true;
    return step::go_on;
  }
  const int error = errno;
  // At the mark the socket stays readable, so the wait ends at once and the read after it looks.
  if ((error == EAGAIN || error == EWOULDBLOCK) && source_waited_ && at_urgent_mark(from)) return read_past_mark(from);
  return after_error(error, from, boost::asio::socket_base::wait_read);
}

bool splice_pump::at_urgent_mark(native_link& from) {
  int at_mark = 0;
  return ::ioctl(from.native_handle(), SIOCATMARK, &at_mark) == 0 && at_mark != 0;
}

// splice(2) never reads past TCP's urgent mark, and says EAGAIN there for good while the socket stays readable. A
// read takes the urgent byte (in line, as the transport set the socket) and what follows it, which then goes
// through the pipe like every other byte; past the mark, splice goes on.
splice_pump::step splice_pump::read_past_mark(native_link& from) {
  char bytes[urgent_read_size];
  ssize_t got;
  do {
    got = ::recv(from.native_handle(), bytes, sizeof bytes, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got == 0) {
    source_ended_ = true;
    return step::go_on;
  }
  if (got < 0) return after_error(errno, from, boost::asio::socket_base::wait_read);
  // The pipe is empty when a fill starts and holds far more than this, so the write takes every byte.
  ssize_t put;
  do {
    put = ::write(pipe_->write_end(), bytes, static_cast<std::size_t>(got));
  } while (put < 0 && errno == EINTR);
  if (put != got) {
    // Bytes taken from the source that cannot go on: the direction fails as on a failed read.
    running_ = false;
    from.fail(error_of(put < 0 ? errno : EIO), true);
    return step::stopped;
  }
  in_pipe_ += static_cast<std::size_t>(got);
  from.note_input();
  return step::go_on;
}

splice_pump::step splice_pump::drain(native_link& to) {
  const int pipe_end = pipe_->read_end();
  const ssize_t moved = guard_writes_ ? splice_without_sigpipe(call_, pipe_end, to.native_handle(), in_pipe_)
                                      : call_(pipe_end, to.native_handle(), in_pipe_, splice_flags);
  if (moved > 0) {
    in_pipe_ -= static_cast<std::size_t>(moved);
    moved_ += static_cast<std::uint64_t>(moved);
    return step::go_on;
  }
  // The pipe holds bytes, so nothing moved is no outcome a socket gives: the write counts as failed.
  const int error = moved == 0 ? EIO : errno;
  if (error == EAGAIN || error == EWOULDBLOCK) watch_stall(to);
  return after_error(error, to, boost::asio::socket_base::wait_write);
}

// A destination that reads nothing would hold the pipe, and the source behind it, for good. The watch outlives a pipe
// that empties into a socket whose buffer grew, so that such growth does not restart it.
void splice_pump::watch_stall(native_link& to) {
  if (stall_ms_ == 0 || stall_) return;
  stall_ = std::make_unique<stall_watch_t>(strand_->get_inner_executor(), to.native_handle(), moved_,
                                           std::chrono::milliseconds(stall_ms_));
  arm_stall(stall_->clock.step());
}

void splice_pump::arm_stall(std::chrono::steady_clock::duration after) {
  stall_->timer.expires_after(after);
  stall_->timer.async_wait(
      boost::asio::bind_executor(*strand_, make_weak_binder(&splice_pump::on_stall, weak_from_this())));
}

void splice_pump::on_stall(const boost::system::error_code& error) {
  IO_ON_STRAND(*strand_);
  // Cancelled: the pump stopped, and the watch went with it.
  if (error || !stall_ || !running_) return;
  const boost::shared_ptr<native_link> to = to_.lock();
  if (!to || !to->alive()) return;
  // Nothing of this pump waits any more.
  if (in_pipe_ == 0) return stall_.reset();
  if (const auto next = stall_->clock.look(stall_->took(to->native_handle(), moved_))) return arm_stall(*next);
  // The destination's wake may wait behind this timer on the strand, or have been missed: one more try tells.
  const std::uint64_t before = moved_;
  run();
  if (!stall_ || !running_) return;
  if (in_pipe_ == 0) return stall_.reset();
  // Bytes the try wrote are judged at the next look: a peer that reads acknowledges them by then. Without that, only
  // a send buffer that grew took them, which a kernel does a bounded number of times.
  const bool took = stall_->took(to->native_handle(), moved_);
  if (took) stall_->clock.progressed();
  if (const auto next = stall_->clock.after_last_try(took || moved_ != before)) return arm_stall(*next);
  stall_.reset();
  running_ = false;
  LOG_WARNING("[Layer/Transformation] %s: No output written for %g s, connection dropped", to->name().c_str(),
              static_cast<double>(stall_ms_) / 1000);
  to->fail(error_of(ETIMEDOUT), false);
}

splice_pump::step splice_pump::after_error(int error, native_link& link, boost::asio::socket_base::wait_type what) {
  if (error == EINTR) return step::go_on;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    if (what == boost::asio::socket_base::wait_read) {
      lower_watermark(link);
      source_waited_ = true;
      release_pipe();
    }
    wait(link, what);
    return step::waits;
  }
  if (kernel_copy_refused(error)) {
    refuse();
    return step::stopped;
  }
  running_ = false;
  link.fail(error_of(error), what == boost::asio::socket_base::wait_read);
  return step::stopped;
}

void splice_pump::wait(native_link& link, boost::asio::socket_base::wait_type what) {
  link.async_wait(what, weak_from_this());
}

// Every arrival on a socket wakes a thread that waits on the loop, whether or not anyone waits for that socket: while
// the pump drains the pipe, arrivals below a pipeful need no wake, since the next fill takes them without a wait.
void splice_pump::raise_watermark(native_link& from) {
  if (watermark_raised_) return;
  const int bytes = static_cast<int>(pipe_->capacity());
  watermark_raised_ = ::setsockopt(from.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

void splice_pump::lower_watermark(native_link& from) {
  if (!watermark_raised_) return;
  watermark_raised_ = false;
  const int one = 1;
  ::setsockopt(from.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
}

// The transport reads the source again with its own waits, which must wake at its first byte.
void splice_pump::let_go_of_source() {
  if (!watermark_raised_) return;
  const boost::shared_ptr<native_link> from = from_.lock();
  if (from && from->alive()) lower_watermark(*from);
}

void splice_pump::refuse() {
  running_ = false;
  let_go_of_source();
  if (refused_) refused_(empty_pipe());
}

// Pipes read like any descriptor; what one holds was taken from the source already, so it must reach the
// destination by other means.
request_queue splice_pump::empty_pipe() {
  stall_.reset();
  if (!pipe_ || in_pipe_ == 0) return request_queue();
  std::vector<char> bytes(in_pipe_);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(pipe_->read_end(), bytes.data() + got, bytes.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // A pipe that did not give all it held is not clean enough to be used again.
  if (got < bytes.size()) pipe_.reset();
  in_pipe_ = 0;
  bytes.resize(got);
  if (bytes.empty()) return request_queue();
  return request_queue::from_vector(std::move(bytes), request_queue::callback_type());
}

}  // namespace io
