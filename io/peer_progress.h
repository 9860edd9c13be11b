#pragma once

#include <cstdint>
#include <optional>

namespace io {

// Bytes the peer of a TCP socket acknowledged so far, as its kernel counts them; nothing for a socket that cannot say.
std::optional<std::uint64_t> acknowledged_bytes(int socket);

// Tells whether the peer took any output between two looks. Bytes written into a socket are no sign: a kernel grows a
// socket's send buffer even while its peer reads nothing (after a zero-window probe is answered), and a writer that
// counted those would wait for such a peer for good. Where the socket cannot say what its peer acknowledged, a write
// counts.
class peer_progress {
 public:
  explicit peer_progress(int socket) : acknowledged_(acknowledged_bytes(socket)) {}

  // wrote: bytes went into the socket since the last look.
  bool advanced(int socket, bool wrote) {
    if (!acknowledged_) return wrote;
    const std::optional<std::uint64_t> now = acknowledged_bytes(socket);
    if (!now) return wrote;
    const bool more = *now != *acknowledged_;
    acknowledged_ = now;
    return more;
  }

 private:
  std::optional<std::uint64_t> acknowledged_;
};

}  // namespace io
