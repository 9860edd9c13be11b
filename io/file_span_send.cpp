#include "io/file_span_send.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "io/kernel_copy.h"
#include "io/request_queue.h"
#include "io/sendfile_call.h"
#include "io/served_file.h"
#include "io/sigpipe_guard.h"

namespace io {

namespace {

// A span ends only on a file as it was opened: 0 when it may, else the link's error. A file found changed is reported
// to its owner; one that could not be looked at (no memory) fails the link alone.
int end_refused(const served_file& file) {
  switch (file.examine()) {
    case served_file::standing::unchanged:
      return 0;
    case served_file::standing::unknown:
      return errno != 0 ? errno : EIO;
    case served_file::standing::changed:
      break;
  }
  file.report_changed();
  return EIO;
}

}  // namespace

file_send_step file_span_send::step(int socket, const request_from_file& file, std::size_t done,
                                    sendfile_call* stand_in) {
  typedef file_send_step::outcome outcome;
  off_t offset = static_cast<off_t>(file.offset() + done);
  // sendfile moves at most this much in one call anyway.
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(file.length() - done, 0x7ffff000));
  // A send that may end the span is checked first: once the span's last byte is out, the answer is whole.
  if (done + count == file.length()) {
    if (const int refused = end_refused(file.file())) return {outcome::failed, 0, refused};
  }
  if (sigpipe_ == sigpipe_state::unknown)
    sigpipe_ = sigpipe_ignored() ? sigpipe_state::ignored : sigpipe_state::guarded;
  const auto send = [&] {
    return stand_in ? stand_in->send(socket, file.descriptor(), &offset, count)
                    : system_sendfile(socket, file.descriptor(), &offset, count);
  };
  ssize_t sent = 0;
  if (sigpipe_ == sigpipe_state::ignored) {
    sent = send();
  } else {
    const sigpipe_guard guard;
    sent = send();
  }
  const int error = errno;
  if (sent > 0) {
    if (done + static_cast<std::size_t>(sent) == file.length()) {
      if (const int refused = end_refused(file.file())) return {outcome::failed, 0, refused};
    }
    return {outcome::sent, static_cast<std::size_t>(sent), 0};
  }
  if (sent < 0 && error == EINTR) return {outcome::interrupted, 0, 0};
  if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return {outcome::would_block, 0, 0};
  if (sent < 0 && kernel_copy_refused(error)) return {outcome::refused, 0, error};
  // Nothing sent from a span that still has bytes: the file is shorter than when it was opened.
  if (sent == 0) file.file().report_changed();
  return {outcome::failed, 0, sent == 0 ? EIO : error};
}

}  // namespace io
