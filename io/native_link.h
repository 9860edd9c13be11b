#pragma once

#include <boost/asio/socket_base.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

namespace io {

// One connection of a transport layer, as seen by a relay that moves its bytes with system calls of its own
// (io/splice_pump.h) while the transport's own reading is paused. Every call on the transport's strand. Once the
// layer lets the connection go, none of its waits completes any more.
class native_link {
 public:
  typedef boost::function<void(const boost::system::error_code& error)> wait_handler;

  // Up, and not let go by the layer.
  virtual bool alive() const = 0;
  // The peer's orderly end has been read; the write side has been shut down.
  virtual bool input_ended() const = 0;
  virtual bool output_shut() const = 0;
  virtual int native_handle() = 0;
  // handler runs on the strand once the socket is ready for what, or the wait failed.
  virtual void async_wait(boost::asio::socket_base::wait_type what, wait_handler handler) = 0;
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
