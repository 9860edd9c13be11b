#pragma once

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <string>

#include "io/strand.h"

namespace io {

// What a relay's wait on a link reaches, for as long as it lives.
class ready_listener {
 public:
  // Where on_ready runs.
  virtual strand_type& strand() = 0;
  // The socket is ready for what the wait asked, or has an error or hang-up, which the next call on it finds: error is
  // always success. A wait whose link's socket closes, or that the socket watch refused, never completes: the link's
  // end reaches the relay through the layer's own events.
  virtual void on_ready(const boost::system::error_code& error) = 0;

 protected:
  ~ready_listener() = default;
};

// One connection of a transport layer, as seen by a relay that moves its bytes with system calls of its own
// (io/splice_pump.h) while the transport's own reading is paused. Every call on the transport's strand.
class native_link {
 public:
  // Up, and not let go by the layer.
  virtual bool alive() const = 0;
  // The peer's orderly end has been read; the write side has been shut down.
  virtual bool input_ended() const = 0;
  virtual bool output_shut() const = 0;
  virtual int native_handle() = 0;
  // For log lines: the peer, as the link's own lines name it.
  virtual std::string name() const = 0;
  // The listener hears on its strand once the socket is ready for what (read or write). The wait holds it weakly, and
  // may complete after the layer has let the connection go: alive() tells.
  virtual void async_wait(boost::asio::socket_base::wait_type what,
                          const boost::weak_ptr<ready_listener>& listener) = 0;
  // Bytes arrived: the idle timer counts them as traffic, as it counts the transport's own reads.
  virtual void note_input() = 0;
  // The relay read the peer's orderly end: reported as the transport's own read reports it, in a handler of its own.
  virtual void end_input() = 0;
  // A read (reading) or a write of the relay failed: the connection goes as on a failure of the transport's own.
  virtual void fail(const boost::system::error_code& error, bool reading) = 0;

 protected:
  ~native_link() = default;
};

}  // namespace io
