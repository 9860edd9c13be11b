#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>

namespace io {

class read_window_iface;
class sendfile_call;

// The transport part of a layer stack's options. The stack's own record turns the idle timer off.
struct transport_layer_options {
  // Time without received data before a connection is dropped; +infinity arms no timer at all.
  boost::posix_time::time_duration idle_timeout = boost::posix_time::seconds(60);
  // The least room a read gets; a read takes more, up to transport_layer::max_read_size, when the socket holds more.
  std::size_t read_buffer_size = 65536;
  // The peer's orderly end is reported as on_input_ended and leaves the connection up for writing; without it, the
  // end drops the connection at once.
  bool half_close = false;
  // What file spans at the head of a write are sent with, when the socket takes sendfile(2); null: sendfile(2)
  // itself. Tests stand in for it to count or refuse the calls; it must outlive the connections.
  sendfile_call* sendfile = nullptr;
  // Asked before each read for the most it may take, when set; it must outlive the connections.
  const read_window_iface* read_window = nullptr;
};

}  // namespace io
