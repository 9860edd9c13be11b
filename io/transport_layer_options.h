#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>

namespace io {

// The transport part of a layer stack's options. The stack's own record turns the idle timer off.
struct transport_layer_options {
  // Time without received data before a connection is dropped; +infinity arms no timer at all.
  boost::posix_time::time_duration idle_timeout = boost::posix_time::seconds(60);
  // The least room a read gets; a read takes more, up to transport_layer::max_read_size, when the socket holds more.
  std::size_t read_buffer_size = 65536;
  // Run write completions (request callbacks and the sender's done) through the transport's strand.
  bool send_via_strand = false;
};

}  // namespace io
