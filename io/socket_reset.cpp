/*
 * Turns on SO_LINGER with a zero timeout, so closing the socket resets it; returns whether
 * setsockopt succeeded.
 */
#include "io/socket_reset.h"

#include <sys/socket.h>

namespace io {

bool reset_on_close(int socket) {
  const linger abort_at_close{1, 0};
  return ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close) == 0;
}

}  // namespace io
