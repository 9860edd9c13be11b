#pragma once

#include <cstddef>

namespace io {

class request_from_file;
class sendfile_call;

// What one sendfile(2) step of a file span did.
struct file_send_step {
  enum class outcome : unsigned char {
    // bytes went; the span checked whole where they ended it.
    sent,
    // Nothing yet: call again.
    interrupted,
    // The socket takes no more for now.
    would_block,
    // The socket or file cannot be sent from this way (kernel_copy_refused): the span goes by ordinary writes.
    refused,
    // The link fails with error; a file found shorter or changed has been reported.
    failed,
  };
  outcome what;
  std::size_t bytes;
  int error;
};

// Sends a link's file spans straight from their descriptors. Where the process does not ignore SIGPIPE, each call
// runs with it held back on the calling thread (io/sigpipe_guard.h); which of the two is asked at the first span.
class file_span_send {
 public:
  // One sendfile of what is left of file from done on (stand_in, if any, in place of the system's call). A step
  // that ends the span checks the file against what it was when opened: a file rewritten in place sends its new
  // bytes without a fault, one rewritten during the last send still fails the link.
  file_send_step step(int socket, const request_from_file& file, std::size_t done, sendfile_call* stand_in);

 private:
  enum class sigpipe_state : unsigned char { unknown, ignored, guarded };
  sigpipe_state sigpipe_ = sigpipe_state::unknown;
};

}  // namespace io
