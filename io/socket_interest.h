#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <memory>

#include "io/detail/loop_sockets.h"
#include "io/native_link.h"
#include "io/oneshot_epoll.h"
#include "io/strand.h"
#include "kern/shared_text.h"

namespace io {

// Who watches a connection's socket, and for what; it holds the socket. There are two pollers: the loop's reactor,
// for the owner's own reads and writes, and the loop's one-shot epoll set (io/oneshot_epoll.h), made with the loop,
// for the rest. In the set the socket has at most one registration, armed with the union of what is wanted of it:
// the peer's end while reads are paused, and readability and writability for a relay that moves the bytes itself
// (io/splice_pump.h). One wake is sorted here to whom it concerns. A socket the set refuses fails its link: no wait
// goes to the loop instead, which would wake for a readiness that nobody there consumes.
//
// The socket leaves the loop's reactor, which would wake a thread at every arrival and acknowledgement for nobody
// while only the set's waits are wanted, only when the owner uses nothing there (uses_loop) and the set holds its
// registration. Whatever uses the socket through the loop again brings it back first (join_loop).
//
// The connection that owns the socket derives from this, so that an idle link pays no pointer for it, and is the
// set's client (oneshot_client): its hold() is keep_alive(), and its post_wake hands the wake to hand_on_wake. What
// the owner gives, on its strand but keep_alive:
//   strand_type& strand();
//   boost::shared_ptr<void> keep_alive();  any thread: a hold on the owner, empty once it is going
//   bool uses_loop() const;  something of its own is pending in the loop or may start there at any moment: reads
//                            not paused, a read wait, continuation or burst queued, a write in flight; or not up
//   void peer_end_seen();  while reads are paused the peer's orderly end was seen, once
//   void fail(const boost::system::error_code& error, bool reading);  the socket failed, or a poller refused it:
//                                                                     the connection goes
//   shared_text_t shared_name() const;
//
// Every call on the owner's strand.
template <typename Owner, typename P>
class socket_interest {
 public:
  typedef stream_socket_t<P> socket_type;

  explicit socket_interest(boost::asio::io_context& loop)
      : socket_(loop), end_wanted_(false), end_seen_(false), refused_(false), registered_(false), armed_(false) {}
  socket_interest(const socket_interest&) = delete;
  socket_interest& operator=(const socket_interest&) = delete;

  // The socket as the loop holds it, for the owner's reads and writes: join_loop first.
  socket_type& socket() { return socket_; }
  // The socket, in the loop or out of it.
  int native_handle();
  bool open() const;
  // Before the owner uses the socket through the loop. False: the loop refused it, and the owner failed.
  bool join_loop();
  // A relay's wait for reading or writing: the listener hears on its own strand once the socket is ready for what.
  void wait(boost::asio::socket_base::wait_type what, const boost::weak_ptr<ready_listener>& listener);
  // While reads are paused the peer's end or reset is watched for, so that a held-back link still sees its peer
  // leave; neither arriving data nor an urgent byte wakes it.
  void watch_end(bool wanted);
  // Forgets every registration and closes the socket, wherever it is; the relay's waits end unheard. With reset, the
  // peer reads a reset instead of an end (io/socket_reset.h).
  void close(bool reset = false);
  // Any thread, with the owner held: a wake of the set, handed on to the owner's strand.
  void hand_on_wake(const boost::shared_ptr<void>& held, std::uint32_t events);

 protected:
  // The socket must be closed first (close).
  ~socket_interest() = default;

 private:
  // Made at the relay's first wait: a link that is never spliced holds none.
  struct relay_t {
    // A direction's wait is wanted while its listener lives, and armed in the set meanwhile; a wake hands it on at
    // once, so ready is never held here.
    boost::weak_ptr<ready_listener> read;
    boost::weak_ptr<ready_listener> write;
    // The socket and its protocol while it is out of the loop; -1 while socket_ holds it.
    int detached = -1;
    boost::optional<P> protocol;
  };

  relay_t& relay();
  oneshot_epoll& set();
  // Arms the set's registration with what is wanted now; where the set refuses, the owner fails.
  void rearm();
  void refuse(const boost::system::error_code& refused, std::uint32_t events);
  void leave_loop_if_idle();
  void forget();
  // What an end wake says: true when the owner was told of a failure, and goes.
  bool take_end(std::uint32_t events);
  void on_set_wake(std::uint32_t events);

  Owner& owner() { return static_cast<Owner&>(*this); }

  socket_type socket_;
  std::unique_ptr<relay_t> relay_;
  // The peer's end is wanted; it was seen and told. Refused: the set refused the socket, whose owner goes, and
  // nothing is armed any more.
  bool end_wanted_ : 1;
  bool end_seen_ : 1;
  bool refused_ : 1;
  // The set holds a registration of the socket; armed: one that has not woken since it was last armed.
  bool registered_ : 1;
  bool armed_ : 1;
};

}  // namespace io
