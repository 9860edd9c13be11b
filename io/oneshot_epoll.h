#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace io {

// What a socket registered with a one-shot epoll set is told.
class oneshot_client {
 public:
  // Runs under the set's lock while the socket is registered, so the client is still whole: it only hands the wake on
  // to its own strand. events: the epoll events of the wake.
  virtual void post_wake(std::uint32_t events) = 0;

 protected:
  ~oneshot_client() = default;
};

// A private epoll instance that the loop waits on through a single descriptor wait, so that a socket registered here
// keeps no pending operation of its own, and wakes no loop thread for events nobody asked for. A registration wakes
// once (EPOLLONESHOT) until it is armed again.
class oneshot_epoll {
 public:
  // Throws boost::system::system_error when no epoll instance can be had. name: for the log line of a failed wait.
  oneshot_epoll(boost::asio::io_context& loop, const char* name);

  // Any thread. Registers socket for client with events (EPOLLONESHOT added), or arms its registration again. False
  // when the kernel refuses it: the socket is not registered then.
  bool arm(int socket, oneshot_client& client, std::uint32_t events);
  // Any thread, before the socket closes or its client goes: once this returns no wake reaches the client through
  // the set (one handed on already may still wait on the client's strand).
  void forget(int socket);

 private:
  // All under lock_.
  void start_wait();
  // A registration left the set: the wait goes with the last one.
  void forgotten();
  void hand_on_wakes();
  void on_ready(const boost::system::error_code& error);

  const char* const name_;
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
