#include "io/end_watch.h"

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

boost::asio::io_context::id end_watch::id;

end_watch::end_watch(boost::asio::io_context& loop)
    : boost::asio::io_context::service(loop), descriptor_(loop, open_epoll()) {}

end_watch::~end_watch() = default;

bool end_watch::watch(int socket, end_watch_client& client, bool peer_end) {
  epoll_event event{};
  // No EPOLLIN and no EPOLLPRI: data and urgent bytes wait for the reads. EPOLLERR and EPOLLHUP always wake.
  event.events = EPOLLONESHOT | (peer_end ? EPOLLRDHUP : 0u);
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

void end_watch::forget(int socket) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (::epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_DEL, socket, nullptr) == 0) forgotten();
}

void end_watch::forgotten() {
  if (--registered_ > 0 || !waiting_) return;
  // Its completion finds nothing registered and lets the loop go.
  boost::system::error_code ignored;
  descriptor_.cancel(ignored);
}

void end_watch::start_wait() {
  waiting_ = true;
  descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                         [this](const boost::system::error_code& error) { on_ready(error); });
  // The loop sees the instance edge-triggered: a wake that came while no wait was queued (a socket registered with
  // its end already there, or one that woke between the last look and this wait) gave its edge to nobody. What is
  // ready now goes on from here; what comes later completes the wait.
  hand_on_wakes();
}

void end_watch::on_ready(const boost::system::error_code& error) {
  const std::lock_guard<std::mutex> hold(lock_);
  waiting_ = false;
  if (error && error != boost::asio::error::operation_aborted) {
    LOG_ERROR("[Layer/Transport] The end watch stopped because of %s", error.message().c_str());
    return;
  }
  if (!error) hand_on_wakes();
  // Cancelled as the last registration went, another may have come meanwhile.
  if (registered_ > 0) start_wait();
}

// Every ready registration at once: the loop's own wait on the instance is edge-triggered, so what is left would
// wake nothing.
void end_watch::hand_on_wakes() {
  constexpr int batch = 32;
  epoll_event ready[batch];
  for (;;) {
    const int count = ::epoll_wait(descriptor_.native_handle(), ready, batch, 0);
    if (count < 0 && errno == EINTR) continue;
    for (int i = 0; i < count; ++i) static_cast<end_watch_client*>(ready[i].data.ptr)->post_end_wake(ready[i].events);
    if (count < batch) return;
  }
}

}  // namespace io
