#include "io/oneshot_epoll.h"

#include <sys/epoll.h>

#include <boost/system/system_error.hpp>
#include <cerrno>

#include "kern/logger.h"

namespace io {

namespace {

int open_epoll() {
  const int instance = ::epoll_create1(EPOLL_CLOEXEC);
  if (instance < 0) throw boost::system::system_error(errno, boost::system::system_category(), "epoll_create1");
  return instance;
}

}  // namespace

oneshot_epoll::oneshot_epoll(boost::asio::io_context& loop, const char* name)
    : name_(name), descriptor_(loop, open_epoll()) {}

bool oneshot_epoll::arm(int socket, oneshot_client& client, std::uint32_t events) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.ptr = &client;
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
  if (!waiting_) start_wait();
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
}

void oneshot_epoll::start_wait() {
  waiting_ = true;
  descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                         [this](const boost::system::error_code& error) { on_ready(error); });
  // The loop sees the instance edge-triggered: a wake that came while no wait was queued (a socket registered with
  // its event already there, or one that woke between the last look and this wait) gave its edge to nobody. What is
  // ready now goes on from here; what comes later completes the wait.
  hand_on_wakes();
}

void oneshot_epoll::on_ready(const boost::system::error_code& error) {
  const std::lock_guard<std::mutex> hold(lock_);
  waiting_ = false;
  if (error && error != boost::asio::error::operation_aborted) {
    LOG_ERROR("[Layer/Transport] The %s stopped because of %s", name_, error.message().c_str());
    return;
  }
  if (!error) hand_on_wakes();
  // Cancelled as the last registration went, another may have come meanwhile.
  if (registered_ > 0) start_wait();
}

// Every ready registration at once: the loop's own wait on the instance is edge-triggered, so what is left would
// wake nothing.
void oneshot_epoll::hand_on_wakes() {
  constexpr int batch = 32;
  epoll_event ready[batch];
  for (;;) {
    const int count = ::epoll_wait(descriptor_.native_handle(), ready, batch, 0);
    if (count < 0 && errno == EINTR) continue;
    for (int i = 0; i < count; ++i) static_cast<oneshot_client*>(ready[i].data.ptr)->post_wake(ready[i].events);
    if (count < batch) return;
  }
}

}  // namespace io
