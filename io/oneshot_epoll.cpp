#include "io/oneshot_epoll.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "kern/exception.h"
#include "kern/last_error.h"
#include "kern/logger.h"

namespace io {

namespace {

// Long enough that a wait failing at once costs nothing, short enough that the sockets' waits hardly notice.
constexpr std::chrono::milliseconds retry_pause(50);

boost::asio::posix::stream_descriptor make_instance(boost::asio::io_context& loop) {
  const int instance = ::epoll_create1(EPOLL_CLOEXEC);
  if (instance < 0)
    THROW_D_EXCEPTION(sync_exception, "cannot make the loop's socket watch because of %s", get_last_error().c_str());
  try {
    return boost::asio::posix::stream_descriptor(loop, instance);
  } catch (...) {
    // The loop's own reactor could not be had: the instance goes with the failed start.
    ::close(instance);
    throw;
  }
}

}  // namespace

boost::asio::io_context::id oneshot_epoll::id;

// The instance first: with descriptors short it is what a failed start names.
oneshot_epoll::oneshot_epoll(boost::asio::io_context& loop)
    : boost::asio::io_context::service(loop), descriptor_(make_instance(loop)), retry_(loop) {}

oneshot_epoll::~oneshot_epoll() = default;

bool oneshot_epoll::arm(int socket, oneshot_client& client, std::uint32_t events) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.ptr = &client;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    const int instance = descriptor_.native_handle();
    if (::epoll_ctl(instance, EPOLL_CTL_MOD, socket, &event) != 0) {
      if (errno != ENOENT) {
        // Not left registered and disarmed: false always means the socket is not in the set.
        const int refused = errno;
        if (::epoll_ctl(instance, EPOLL_CTL_DEL, socket, nullptr) == 0) forgotten();
        errno = refused;
        return false;
      }
      if (::epoll_ctl(instance, EPOLL_CTL_ADD, socket, &event) != 0) return false;
      ++registered_;
    }
    if (waiting_) return true;
    start_wait();
  }
  // The loop sees the instance edge-triggered: a wake that came while no wait was queued (a socket registered with
  // its event already there, or one that woke between the last look and this wait) gave its edge to nobody. What is
  // ready now goes on from here; what comes later completes the wait.
  hand_on_wakes();
  return true;
}

void oneshot_epoll::forget(int socket) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (::epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_DEL, socket, nullptr) == 0) forgotten();
}

void oneshot_epoll::forgotten() {
  if (--registered_ > 0 || !waiting_) return;
  // Its completion finds nothing registered and lets the loop go.
  boost::system::error_code ignored;
  descriptor_.cancel(ignored);
  retry_.cancel();
}

void oneshot_epoll::start_wait() {
  waiting_ = true;
  descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                         [this](const boost::system::error_code& error) { on_ready(error); });
}

void oneshot_epoll::on_ready(const boost::system::error_code& error) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    waiting_ = false;
    if (error && error != boost::asio::error::operation_aborted) {
      // Every socket of the loop registered here waits on this one wait: it is queued again, never given up.
      if (!failure_told_)
        LOG_ERROR("[Layer/Transport] The loop's socket watch failed to wait because of %s; it waits again",
                  error.message().c_str());
      else
        LOG_DEBUG3("[Layer/Transport] The loop's socket watch failed to wait again because of %s",
                   error.message().c_str());
      failure_told_ = true;
      if (registered_ > 0) retry_later();
      return;
    }
    // Cancelled as the last registration went, another may have come meanwhile.
    if (registered_ > 0) start_wait();
  }
  hand_on_wakes();
}

void oneshot_epoll::retry_later() {
  // Counted as waiting, so that an arm meanwhile queues no second wait.
  waiting_ = true;
  retry_.expires_after(retry_pause);
  retry_.async_wait([this](const boost::system::error_code&) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      waiting_ = false;
      // Cancelled as the last registration went, another may have come meanwhile.
      if (registered_ == 0) return;
      start_wait();
    }
    // What became ready while no wait was queued.
    hand_on_wakes();
  });
}

// Every ready registration at once: the loop's own wait on the instance is edge-triggered, so what is left would
// wake nothing. Each client's hold is taken under the lock, and the wakes handed on after it is let go.
void oneshot_epoll::hand_on_wakes() {
  constexpr int batch = 32;
  epoll_event ready[batch];
  boost::shared_ptr<void> held[batch];
  for (;;) {
    int count = 0;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      count = ::epoll_wait(descriptor_.native_handle(), ready, batch, 0);
      if (count < 0 && errno == EINTR) continue;
      for (int i = 0; i < count; ++i) held[i] = static_cast<oneshot_client*>(ready[i].data.ptr)->hold();
    }
    for (int i = 0; i < count; ++i) {
      if (held[i]) static_cast<oneshot_client*>(ready[i].data.ptr)->post_wake(held[i], ready[i].events);
      held[i].reset();
    }
    if (count < batch) return;
  }
}

}  // namespace io
