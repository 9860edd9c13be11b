#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>

#include "io/oneshot_epoll.h"

namespace io {

// Tells a socket that it is ready for reading or writing, for a relay that moves its bytes with system calls of its
// own: unlike the loop's own registration, which stays armed for both for the socket's life, it wakes a loop thread
// only while somebody waits. One per loop (use_service).
class ready_watch : public boost::asio::io_context::service {
 public:
  static boost::asio::io_context::id id;

  // Throws boost::system::system_error when no epoll instance can be had.
  explicit ready_watch(boost::asio::io_context& loop);
  ~ready_watch() override;

  // As oneshot_epoll::arm; events: EPOLLIN, EPOLLOUT or both. Errors and hang-ups always wake.
  bool watch(int socket, oneshot_client& client, std::uint32_t events) { return set_.arm(socket, client, events); }
  void forget(int socket) { set_.forget(socket); }

 private:
  void shutdown() override {}

  oneshot_epoll set_;
};

}  // namespace io
