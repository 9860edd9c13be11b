#pragma once

#include <boost/system/error_code.hpp>

#include "io/request_queue.h"

namespace io {

// What a transport reports to the layer above, always on the transport's strand. The transport holds its sink
// weakly: events for a layer that is gone are dropped.
class transport_layer_events {
 public:
  // The outcome of connect; exactly one per connect that was not abandoned.
  virtual void on_connected(const boost::system::error_code& error) = 0;
  // A connection that was up is gone; always posted, never raised inside a transport call.
  virtual void on_disconnected() = 0;
  // One received chunk as a single request; the receiver may take it, the rest is dropped after the call. A
  // pause_reading called here stops the reads before the next chunk.
  virtual void on_data_arrived(request_queue& data) = 0;
  // With half_close: the peer ended its side in order after every byte it sent has come up here. The connection
  // stays up for writing until the layer above shuts its output down or drops it.
  virtual void on_input_ended() {}
  // A write moved some of its bytes and waits for the socket to take the rest: its peer reads slower than it is sent
  // to. A write the socket takes at once tells nothing; its completion is the progress.
  virtual void on_write_progress() {}
  // While reading is paused: the peer ended its side (or the connection is shut both ways), though bytes it sent
  // before may still wait unread; on_input_ended follows once the reads reach the end. Once per connection.
  virtual void on_input_end_seen() {}
  virtual ~transport_layer_events() = default;
};

}  // namespace io
