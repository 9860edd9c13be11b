#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace io {

// What a socket registered with the loop's one-shot epoll set is told.
class oneshot_client {
 public:
  // Under the set's lock, while the socket is registered, so the client is still whole: a hold that keeps it so
  // until its wake is handed on, empty once it is going.
  virtual boost::shared_ptr<void> hold() = 0;
  // Outside the set's lock, with the hold taken: hands the wake on to the client's own strand. events: the epoll
  // events of the wake.
  virtual void post_wake(const boost::shared_ptr<void>& held, std::uint32_t events) = 0;

 protected:
  ~oneshot_client() = default;
};

// A private epoll instance, one per loop, that the loop waits on through a single descriptor wait, so that a socket
// registered here keeps no pending operation of its own, and wakes no loop thread for events nobody asked for. A
// registration wakes once (EPOLLONESHOT) until it is armed again. The I/O pool makes it with its loop (io/pool.h),
// so that a loop runs with its watch or does not start; use_service finds it there.
class oneshot_epoll : public boost::asio::io_context::service {
 public:
  static boost::asio::io_context::id id;

  // Throws sync_exception when the instance cannot be made (no descriptor, no memory).
  explicit oneshot_epoll(boost::asio::io_context& loop);
  ~oneshot_epoll() override;

  // Any thread. Registers socket for client with events (EPOLLONESHOT added), or arms its registration again;
  // EPOLLERR and EPOLLHUP always wake. False, with errno, when the kernel refuses: the socket is not registered then.
  bool arm(int socket, oneshot_client& client, std::uint32_t events);
  // Any thread, before the socket closes or its client goes: once this returns no wake reaches the client through
  // the set but one whose hold was taken already.
  void forget(int socket);

 private:
  // Reaches the wait's completion with a failure that no loop gives on demand.
  friend struct oneshot_epoll_probe;

  // The loop lets go of the pending wait by itself.
  void shutdown() override {}
  // All three under lock_.
  void start_wait();
  // A registration left the set: the wait goes with the last one.
  void forgotten();
  void retry_later();
  // Takes the lock itself: a wake is handed on outside it.
  void hand_on_wakes();
  void on_ready(const boost::system::error_code& error);

  // Guards the registrations' count and the one wait; a client is reached under it only to
  // take its hold, so that forget never races a wake that is being taken.
  std::mutex lock_;
  // Owns the epoll instance.
  boost::asio::posix::stream_descriptor descriptor_;
  // A failed wait is queued again after a pause: one that fails at once would otherwise spin.
  boost::asio::steady_timer retry_;
  // The wait is kept only while something is registered: an idle loop runs out of work as before.
  std::size_t registered_ = 0;
  bool waiting_ = false;
  // The first failed wait is an error an operator sees; the ones after it repeat it.
  bool failure_told_ = false;
};

}  // namespace io
