#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>

#include "io/oneshot_epoll.h"

namespace io {

// Tells a socket whose reads are held back that its peer has gone: an orderly end (EPOLLRDHUP), a reset or an
// error, and nothing else, so neither arriving data nor an urgent byte ever wakes it. One per loop (use_service), so
// that a held-back link keeps no pending operation of its own.
class end_watch : public boost::asio::io_context::service {
 public:
  static boost::asio::io_context::id id;

  // Throws boost::system::system_error when no epoll instance can be had.
  explicit end_watch(boost::asio::io_context& loop);
  ~end_watch() override;

  // Any thread. Registers socket for client, or arms its registration again; peer_end: its peer's orderly end wakes
  // it too. False when the kernel refuses it: the socket is not watched then.
  bool watch(int socket, oneshot_client& client, bool peer_end);
  // As oneshot_epoll::forget.
  void forget(int socket) { set_.forget(socket); }

 private:
  // The loop lets go of the pending wait by itself.
  void shutdown() override {}

  oneshot_epoll set_;
};

}  // namespace io
