/*
 * Peer I/O over non-blocking send and recv gated by poll; line and command share one buffer that
 * header_end and fill grow, and they remove bytes only once a whole line or command is there.
 */
#include "bench/stall_wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace bench {

bool stall_peer::ready(short events, deadline_t deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline it still looks once, so that a caller watching many peers takes what is there unblocked.
    const int wait = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1000));
    pollfd waited{socket.native_handle(), events, 0};
    const int got = ::poll(&waited, 1, wait);
    if (got > 0) return true;
    // EINTR polls again; any other error, or a zero-wait look that found nothing, fails.
    if (wait == 0 || (got < 0 && errno != EINTR)) return false;
  }
}

bool stall_peer::sends(const std::string& command, deadline_t deadline) {
  const std::string bytes = std::to_string(seq++) + " " + command;
  for (std::size_t at = 0; at < bytes.size();) {
    if (!ready(POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed link into an error return instead of SIGPIPE.
    const ssize_t put =
        ::send(socket.native_handle(), bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (put <= 0) return false;
    at += static_cast<std::size_t>(put);
  }
  return true;
}

bool stall_peer::fill(std::size_t size, deadline_t deadline) {
  char chunk[65536];
  while (buffered_.size() < size) {
    if (!ready(POLLIN, deadline)) return false;
    const ssize_t got = ::recv(socket.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

std::size_t stall_peer::header_end(deadline_t deadline) {
  for (std::size_t searched = 0;;) {
    const std::size_t end = buffered_.find("\r\n", searched);
    if (end != std::string::npos) return end + 2;
    // The next search restarts at the last byte, since a "\r" there may be completed by the "\n"
    // read next; fill asks for one byte more.
    searched = buffered_.empty() ? 0 : buffered_.size() - 1;
    if (!fill(buffered_.size() + 1, deadline)) return 0;
  }
}

bool stall_peer::line(std::string& out, deadline_t deadline) {
  const std::size_t end = header_end(deadline);
  if (end == 0) return false;
  out = buffered_.substr(0, end);
  buffered_.erase(0, end);
  return true;
}

bool stall_peer::command(std::string& out, deadline_t deadline) {
  const std::size_t end = header_end(deadline);
  if (end == 0) return false;
  std::size_t size = end;
  // Example: "5 SNF_UPDATE T12\r\n" ends at 18, so size is 18 + 12 + 2 = 32; stoul stops at the
  // "\r". A " T" beyond the first line is ignored.
  const std::size_t marker = buffered_.find(" T");
  if (marker < end && marker + 2 < end && std::isdigit(static_cast<unsigned char>(buffered_[marker + 2])))
    size += std::stoul(buffered_.substr(marker + 2)) + 2;
  // Nothing is taken before the whole command is in, so a wait that ends early can simply be repeated.
  if (!fill(size, deadline)) return false;
  out = buffered_.substr(0, size);
  buffered_.erase(0, size);
  return true;
}

}  // namespace bench
