#include "io/socket_interest.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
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

void wake_listener(const boost::weak_ptr<ready_listener>& listener, const boost::system::error_code& error) {
  // On the listener's strand: at once where that is this one.
  const detail::strand_hop<ready_listener, &ready_listener::on_ready> hop(listener);
  hop(error);
}

}  // namespace

// A wait's completion from the loop's reactor: reaches the interest on the owner's strand while the owner lives.
template <typename Owner, typename P>
class socket_interest<Owner, P>::loop_wake {
 public:
  typedef detail::exact_allocator<void> allocator_type;

  loop_wake(socket_interest& interest, loop_wait_kind kind, boost::weak_ptr<ready_listener> listener)
      : life_(interest.owner().keep_alive()), interest_(&interest), listener_(std::move(listener)), kind_(kind) {}

  allocator_type get_allocator() const noexcept { return allocator_type(); }

  void operator()(const boost::system::error_code& error) const {
    boost::shared_ptr<void> held = life_.lock();
    if (!held) return;
    socket_interest* const interest = interest_;
    strand_type& strand = interest->owner().strand();
    boost::asio::dispatch(strand,
                          [held = std::move(held), interest, error, kind = kind_, listener = listener_]() mutable {
                            const boost::weak_ptr<void> life = held;
                            held.reset();
                            if (const boost::shared_ptr<void> alive = life.lock())
                              interest->on_loop_wake(kind, error, listener);
                          });
  }

 private:
  boost::weak_ptr<void> life_;
  socket_interest* interest_;
  boost::weak_ptr<ready_listener> listener_;
  loop_wait_kind kind_;
};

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
  if (what != boost::asio::socket_base::wait_read && what != boost::asio::socket_base::wait_write) {
    if (!join_loop()) return;
    ++relay().other_loop_waits;
    socket_.async_wait(what, loop_wake(*this, other, listener));
    return;
  }
  direction_t& waiting = relay().*(what == boost::asio::socket_base::wait_write ? &relay_t::write : &relay_t::read);
  waiting.listener = listener;
  // A wait the loop holds wakes the listener now waiting when it completes.
  if (waiting.place != wait_place::in_loop) rearm();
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
  // Once told, the end would wake the watch at once and for ever: from then on only a reset or error does.
  const bool end = end_wanted_ && !end_in_loop_;
  std::uint32_t events = end && !end_seen_ ? EPOLLRDHUP : 0u;
  bool wanted = end;
  if (relay_) {
    for (const int which : {reading, writing}) {
      direction_t& waiting = direction(which);
      if (waiting.place == wait_place::in_loop) continue;
      if (waiting.listener.expired()) {
        waiting.place = wait_place::none;
        continue;
      }
      wanted = true;
      events |= which == reading ? EPOLLIN : EPOLLOUT;
    }
  }
  if (!wanted) {
    // Armed for what nobody wants any more: it would wake a thread for nothing. One that woke stays, disarmed.
    if (armed_) forget();
    return;
  }
  if (set().arm(native_handle(), static_cast<oneshot_client&>(owner()), events)) {
    registered_ = armed_ = true;
    if (relay_)
      for (const int which : {reading, writing})
        if (!direction(which).listener.expired() && direction(which).place == wait_place::none)
          direction(which).place = wait_place::in_set;
    return;
  }
  const boost::system::error_code refused(errno, boost::system::system_category());
  registered_ = armed_ = false;
  LOG_DEBUG3("[Layer/Transport] %s: The socket watch refused the socket because of %s; the loop waits on it",
             owner().shared_name().c_str(), refused.message().c_str());
  if (!join_loop()) return;
  if (relay_) {
    for (const int which : {reading, writing}) {
      direction_t& waiting = direction(which);
      if (waiting.place == wait_place::in_loop || waiting.listener.expired()) continue;
      waiting.place = wait_place::in_loop;
      wait_in_loop(static_cast<loop_wait_kind>(which), boost::weak_ptr<ready_listener>());
    }
  }
  if (end) {
    end_in_loop_ = true;
    wait_in_loop(end_of_peer, boost::weak_ptr<ready_listener>());
  }
}

template <typename Owner, typename P>
void socket_interest<Owner, P>::wait_in_loop(loop_wait_kind kind, boost::weak_ptr<ready_listener> listener) {
  // The loop's readability wakes on data too: the end watch sorts the wakes (on_loop_wake).
  const auto what = kind == writing ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read;
  socket_.async_wait(what, loop_wake(*this, kind, std::move(listener)));
}

template <typename Owner, typename P>
void socket_interest<Owner, P>::leave_loop_if_idle() {
  if (!relay_ || relay_->detached >= 0 || !registered_ || end_in_loop_ || relay_->other_loop_waits != 0 ||
      relay_->read.place == wait_place::in_loop || relay_->write.place == wait_place::in_loop || owner().uses_loop())
    return;
  boost::system::error_code error;
  const typename P::endpoint local = socket_.local_endpoint(error);
  if (error) return;
  // The loop holds no operation of the socket's (above), so releasing it aborts none.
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
  // The set's waits end unheard; the loop's end as aborted, and tell their listeners so.
  end_wanted_ = false;
  if (relay_)
    for (const int which : {reading, writing})
      if (direction(which).place != wait_place::in_loop) direction(which) = direction_t();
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
  // Closed since: the socket's waits are over, as the loop's own would end.
  if (!registered_) return;
  armed_ = false;
  // As the loop's own waits: errors and hang-ups end both.
  boost::weak_ptr<ready_listener> woken[2];
  if (relay_) {
    for (const int which : {reading, writing}) {
      direction_t& waiting = direction(which);
      const std::uint32_t ready = (which == reading ? EPOLLIN : EPOLLOUT) | failed_events;
      if (waiting.place != wait_place::in_set || (events & ready) == 0) continue;
      woken[which].swap(waiting.listener);
      waiting.place = wait_place::none;
    }
  }
  const bool failed = end_wanted_ && !end_in_loop_ && take_end(events);
  // The wake disarmed the registration: what is still wanted is armed again.
  if (!failed) rearm();
  for (const boost::weak_ptr<ready_listener>& listener : woken) wake_listener(listener, boost::system::error_code());
}

template <typename Owner, typename P>
void socket_interest<Owner, P>::on_loop_wake(loop_wait_kind kind, const boost::system::error_code& error,
                                             const boost::weak_ptr<ready_listener>& listener) {
  IO_ON_STRAND(owner().strand());
  if (kind == other) {
    --relay_->other_loop_waits;
    wake_listener(listener, error);
  } else if (kind != end_of_peer) {
    direction_t& waiting = direction(kind);
    waiting.place = wait_place::none;
    boost::weak_ptr<ready_listener> woken;
    woken.swap(waiting.listener);
    wake_listener(woken, error);
  } else if (!on_loop_end(error)) {
    return;
  }
  // The last of the loop's waits may have ended: the socket need not stay for it.
  leave_loop_if_idle();
}

template <typename Owner, typename P>
bool socket_interest<Owner, P>::on_loop_end(const boost::system::error_code& error) {
  end_in_loop_ = false;
  // Closed: nothing more to do.
  if (error == boost::asio::error::operation_aborted) return false;
  // Resumed or ended since: nothing to sort.
  if (!end_wanted_) return true;
  if (error) {
    end_wanted_ = false;
    owner().fail(error, true);
    return false;
  }
  // Readable: arriving data, the end, or a failure; the socket itself says which.
  pollfd state{native_handle(), POLLRDHUP, 0};
  const std::uint32_t seen = ::poll(&state, 1, 0) == 1 ? static_cast<std::uint32_t>(state.revents) : 0u;
  static_assert(POLLRDHUP == EPOLLRDHUP && POLLHUP == EPOLLHUP && POLLERR == EPOLLERR, "poll and epoll agree");
  if (take_end(seen & end_events)) return false;
  rearm();
  return true;
}

template class socket_interest<transport_layer::impl<boost::asio::ip::tcp>, boost::asio::ip::tcp>;
template class socket_interest<transport_layer::impl<detail::ipx::spx>, detail::ipx::spx>;
template class socket_interest<transport_layer::impl<detail::netbios::nbs>, detail::netbios::nbs>;

}  // namespace io
