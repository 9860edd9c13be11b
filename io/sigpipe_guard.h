#pragma once

#include <signal.h>

#include <boost/noncopyable.hpp>

namespace io {

// A write of our own to a socket whose peer is gone raises SIGPIPE, which ends a process that has not ignored it
// (Asio's own writes pass MSG_NOSIGNAL; splice and sendfile have no such flag).
bool sigpipe_ignored();

// Blocks SIGPIPE on this thread while it lives; a signal the guarded write raised is taken back before the mask is
// restored, so it never reaches the process. Keeps errno as the write left it.
class sigpipe_guard : boost::noncopyable {
 public:
  sigpipe_guard();
  ~sigpipe_guard();

 private:
  sigset_t pipe_signal_;
  sigset_t previous_;
};

}  // namespace io
