#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace io {

// What a socket registered with an end watch is told.
class end_watch_client {
 public:
  // Runs under the watch's lock while the socket is registered, so the client is still whole: it only hands the
  // wake on to its own strand. events: the epoll events of the wake.
  virtual void post_end_wake(std::uint32_t events) = 0;

 protected:
  ~end_watch_client() = default;
};

// Tells a socket whose reads are held back that its peer has gone: an orderly end (EPOLLRDHUP), a reset or an
// error, and nothing else, so neither arriving data nor an urgent byte ever wakes it. One per loop (use_service):
// a private epoll instance that the loop waits on through a single descriptor wait, so that a held-back link keeps
// no pending operation of its own. A registration wakes once (EPOLLONESHOT) until it is watched again.
class end_watch : public boost::asio::io_context::service {
 public:
  static boost::asio::io_context::id id;

  // Throws boost::system::system_error when no epoll instance can be had.
  explicit end_watch(boost::asio::io_context& loop);
  ~end_watch() override;

  // Any thread. Registers socket for client, or arms its registration again; peer_end: its peer's orderly end wakes
  // it too. False when the kernel refuses it: the socket is not watched then.
  bool watch(int socket, end_watch_client& client, bool peer_end);
  // Any thread, before the socket closes or its client goes: once this returns no wake reaches the client through
  // the watch (one handed on already may still wait on the client's strand).
  void forget(int socket);

 private:
  // The loop lets go of the pending wait by itself.
  void shutdown() override {}
  // All under lock_.
  void start_wait();
  // A registration left the set: the wait goes with the last one.
  void forgotten();
  void hand_on_wakes();
  void on_ready(const boost::system::error_code& error);

  // Guards the registrations' count and the one wait; a wake reaches its client only under it, so that forget
  // never races a wake that is being handed on.
  std::mutex lock_;
  // Owns the epoll instance.
  boost::asio::posix::stream_descriptor descriptor_;
  // The wait is kept only while something is registered: an idle loop runs out of work as before.
  std::size_t registered_ = 0;
  bool waiting_ = false;
};

}  // namespace io
