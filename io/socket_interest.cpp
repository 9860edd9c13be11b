#include "io/socket_interest.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>

#include "io/detail/ipx.h"
#include "io/detail/netbios.h"
#include "io/detail/strand_hop.h"
#include "io/socket_reset.h"
#include "io/transport_connection.h"
#include "kern/logger.h"

namespace io {

namespace {

constexpr std::uint32_t failed_events = EPOLLERR | EPOLLHUP;
constexpr std::uint32_t end_events = EPOLLRDHUP | failed_events;

void wake_listener(const boost::weak_ptr<ready_listener>& listener) {
  // On the listener's strand: at once where that is this one.
  const detail::strand_hop<ready_listener, &ready_listener::on_ready> hop(listener);
  hop(boost::system::error_code());
}

}  // namespace

template <typename Owner, typename P>
typename socket_interest<Owner, P>::relay_t& socket_interest<Owner, P>::relay() {
  if (!relay_) relay_ = std::make_unique<relay_t>();
  return *relay_;
}

template <typename Owner, typename P>
oneshot_epoll& socket_interest<Owner, P>::set() {
  return boost::asio::use_service<oneshot_epoll>(socket_.get_executor().context());
}

template <typename Owner, typename P>
int socket_interest<Owner, P>::native_handle() {
  const int out_of_loop = relay_ ? relay_->detached : -1;
  return out_of_loop >= 0 ? out_of_loop : socket_.native_handle();
}

template <typename Owner, typename P>
bool socket_interest<Owner, P>::open() const {
  return (relay_ && relay_->detached >= 0) || socket_.is_open();
}

template <typename Owner, typename P>
bool socket_interest<Owner, P>::join_loop() {
  if (!relay_ || relay_->detached < 0) return true;
  boost::system::error_code error;
  socket_.assign(*relay_->protocol, relay_->detached, error);
  if (!error) {
    relay_->detached = -1;
    relay_->protocol = boost::none;
    // The loop's waits and reads expect what attach and connect set: reads that never block.
    socket_.non_blocking(true, error);
  }
  if (!error) return true;
  LOG_DEBUG3("[Layer/Transport] %s: The loop refused the socket back because of %s", owner().shared_name().c_str(),
             error.message().c_str());
  owner().fail(error, false);
  return false;
}

template <typename Owner, typename P>
void socket_interest<Owner, P>::wait(boost::asio::socket_base::wait_type what,
                                     const boost::weak_ptr<ready_listener>& listener) {
  IO_ON_STRAND(owner().strand());
  (what == boost::asio::socket_base::wait_write ? relay().write : relay().read) = listener;
  rearm();
  leave_loop_if_idle();
}

template <typename Owner, typename P>
void socket_interest<Owner, P>::watch_end(bool wanted) {
  if (end_wanted_ == wanted) return;
  end_wanted_ = wanted;
  rearm();
}

template <typename Owner, typename P>
void socket_interest<Owner, P>::rearm() {
  // The owner is going: a second try would only repeat the refusal.
  if (refused_) return;
  // Once told, the end would wake the watch at once and for ever: from then on only a reset or error does.
  std::uint32_t events = end_wanted_ && !end_seen_ ? EPOLLRDHUP : 0u;
  bool wanted = end_wanted_;
  if (relay_) {
    if (!relay_->read.expired()) events |= EPOLLIN;
    if (!relay_->write.expired()) events |= EPOLLOUT;
    wanted = wanted || (events & (EPOLLIN | EPOLLOUT)) != 0;
  }
  if (!wanted) {
    // Armed for what nobody wants any more: it would wake a thread for nothing. One that woke stays, disarmed.
    if (armed_) forget();
    return;
  }
  if (set().arm(native_handle(), static_cast<oneshot_client&>(owner()), events)) {
    registered_ = armed_ = true;
    return;
  }
  refuse(boost::system::error_code(errno, boost::system::system_category()), events);
}

template <typename Owner, typename P>
void socket_interest<Owner, P>::refuse(const boost::system::error_code& refused, std::uint32_t events) {
  // The set holds no registration of the socket now (oneshot_epoll::arm).
  registered_ = armed_ = false;
  refused_ = true;
  end_wanted_ = false;
  if (relay_) relay_->read = relay_->write = boost::weak_ptr<ready_listener>();
  LOG_ERROR("[Layer/Transport] %s: The socket watch refused the socket because of %s, connection dropped",
            owner().shared_name().c_str(), refused.message().c_str());
  // In a handler of its own: the caller may be the relay or the layer above, in the middle of a step.
  boost::asio::post(owner().strand(), [life = boost::weak_ptr<void>(owner().keep_alive()), this, refused, events] {
    if (const boost::shared_ptr<void> alive = life.lock()) owner().fail(refused, (events & EPOLLOUT) == 0);
  });
}

template <typename Owner, typename P>
void socket_interest<Owner, P>::leave_loop_if_idle() {
  if (!relay_ || relay_->detached >= 0 || !registered_ || owner().uses_loop()) return;
  boost::system::error_code error;
  const typename P::endpoint local = socket_.local_endpoint(error);
  if (error) return;
  // The loop holds no operation of the socket's (uses_loop), so releasing it aborts none.
  const int socket = socket_.release(error);
  if (error) return;
  relay_->detached = socket;
  relay_->protocol = local.protocol();
}

template <typename Owner, typename P>
void socket_interest<Owner, P>::forget() {
  if (!registered_) return;
  registered_ = armed_ = false;
  set().forget(native_handle());
}

template <typename Owner, typename P>
void socket_interest<Owner, P>::close(bool reset) {
  forget();
  // The set's waits end unheard: the relay hears of the link's end from the layer.
  end_wanted_ = false;
  if (relay_) relay_->read = relay_->write = boost::weak_ptr<ready_listener>();
  // A shutdown would send the end ahead of the reset.
  const bool resetting = reset && open() && io::reset_on_close(native_handle());
  if (relay_ && relay_->detached >= 0) {
    if (!resetting) ::shutdown(relay_->detached, SHUT_RDWR);
    ::close(relay_->detached);
    relay_->detached = -1;
    return;
  }
  boost::system::error_code ignored;
  if (!resetting) socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
}

template <typename Owner, typename P>
void socket_interest<Owner, P>::hand_on_wake(const boost::shared_ptr<void>& held, std::uint32_t events) {
  boost::asio::post(owner().strand(), [life = boost::weak_ptr<void>(held), this, events] {
    if (const boost::shared_ptr<void> alive = life.lock()) on_set_wake(events);
  });
}

template <typename Owner, typename P>
bool socket_interest<Owner, P>::take_end(std::uint32_t events) {
  if ((events & end_events) == 0) return false;
  int pending = 0;
  socklen_t size = sizeof pending;
  if (::getsockopt(native_handle(), SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0) {
    end_wanted_ = false;
    owner().fail(boost::system::error_code(pending, boost::system::system_category()), true);
    return true;
  }
  const bool peer_ended = (events & (EPOLLRDHUP | EPOLLHUP)) != 0;
  const bool report = peer_ended && !end_seen_;
  if (peer_ended) end_seen_ = true;
  // Both ways shut, or an error that someone else took: nothing more to learn before the reads resume.
  if ((events & failed_events) != 0) end_wanted_ = false;
  // Bytes may still wait unread before the end: the owner's reads reach it later.
  if (report) owner().peer_end_seen();
  return false;
}

template <typename Owner, typename P>
void socket_interest<Owner, P>::on_set_wake(std::uint32_t events) {
  IO_ON_STRAND(owner().strand());
  // Closed since: the socket's waits are over.
  if (!registered_) return;
  armed_ = false;
  // As the loop's own waits: errors and hang-ups end both.
  boost::weak_ptr<ready_listener> woken[2];
  if (relay_) {
    if ((events & (EPOLLIN | failed_events)) != 0) woken[0].swap(relay_->read);
    if ((events & (EPOLLOUT | failed_events)) != 0) woken[1].swap(relay_->write);
  }
  const bool failed = end_wanted_ && take_end(events);
  // The wake disarmed the registration: what is still wanted is armed again.
  if (!failed) rearm();
  for (const boost::weak_ptr<ready_listener>& listener : woken) wake_listener(listener);
}

template class socket_interest<transport_layer::impl<boost::asio::ip::tcp>, boost::asio::ip::tcp>;
template class socket_interest<transport_layer::impl<detail::ipx::spx>, detail::ipx::spx>;
template class socket_interest<transport_layer::impl<detail::netbios::nbs>, detail::netbios::nbs>;

}  // namespace io
