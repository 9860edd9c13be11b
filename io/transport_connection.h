#pragma once

// One stream socket's life inside a transport layer. Only the transport layer makes these.

#include <sys/types.h>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "io/detail/loop_sockets.h"
#include "io/detail/loop_timers.h"
#include "io/file_span_send.h"
#include "io/idle_timer.h"
#include "io/native_link.h"
#include "io/read_window.h"
#include "io/request_queue_cursor.h"
#include "io/sendfile_call.h"
#include "io/socket_interest.h"
#include "io/transport_layer.h"
#include "kern/shared_text.h"

namespace io {

// How the layer holds its current connection, whatever its protocol. Every call comes on the strand, or during
// set-up before anything of the connection runs, but the socket watch's calls (oneshot_client), which share its table
// of functions.
class transport_layer::impl_iface : public oneshot_client {
 public:
  virtual ~impl_iface() = default;
  // Takes the queue and done in every case: a dropped queue gets done(false) inside the call.
  virtual void send(request_queue&& data, send_done_type&& done) = 0;
  virtual void shutdown_output() = 0;
  virtual std::string name() const = 0;
  virtual shared_text_t shared_name() const = 0;
  virtual void set_idle_timeout(const boost::posix_time::time_duration& timeout) = 0;
  virtual void set_reading_paused(bool paused) = 0;
  virtual void set_events(const boost::weak_ptr<transport_layer_events>& sink) = 0;
  // Empty unless the connection is up.
  virtual boost::shared_ptr<native_link> native() = 0;

  // As the layer lets the connection go: a handler that still holds it reads no more and later sends are dropped.
  // The socket is closed, and the end reported, in a handler of its own, ahead of anything a later connection of
  // the layer reports.
  virtual void retire() = 0;
  // The close that follows is a reset (io/socket_reset.h): the bytes bound for the peer are given up.
  virtual void reset_on_close() = 0;
};

// The same for tcp, spx and nbs. Every completion reaches it through a weak binder on the strand, or, for the waits an
// idle connection keeps, a strand hop (io/detail/strand_hop.h), so completions that arrive after the layer has
// released it do nothing; the one that releases it keeps it alive until it returns.
// Reading holds no buffer while idle: the connection waits for readability, then reads what the socket holds into
// blocks that travel upward as the arriving requests themselves.
template <typename P>
class transport_layer::impl : public transport_layer::impl_iface,
                              public native_link,
                              public boost::enable_shared_from_this<transport_layer::impl<P>>,
                              boost::noncopyable,
                              // Last, so that the flags below share its last word.
                              private socket_interest<transport_layer::impl<P>, P> {
 public:
  typedef stream_socket_t<P> socket_type;
  typedef typename P::endpoint endpoint_type;

  explicit impl(const boost::shared_ptr<transport_layer>& owner);
  // Tears the connection down: posts on_disconnected when it was up, closes the socket.
  ~impl() override;

  // Each is called once, right after construction. attach goes by name when given one, else by its peer's address.
  void connect(const endpoint_type& endpoint);
  void attach(boost::shared_ptr<socket_type> socket, shared_text_t name);

  void send(request_queue&& data, send_done_type&& done) override;
  void shutdown_output() override;
  std::string name() const override { return name_text(); }
  shared_text_t shared_name() const override { return name_; }
  void set_idle_timeout(const boost::posix_time::time_duration& timeout) override;
  void set_reading_paused(bool paused) override;
  void set_events(const boost::weak_ptr<transport_layer_events>& sink) override { events_sink_ = sink; }
  boost::shared_ptr<native_link> native() override;
  void retire() override;
  void reset_on_close() override { reset_on_close_ = true; }
  // Where the waits hand their completions.
  strand_type& strand() { return *strand_; }

  // native_link
  bool alive() const override { return connected_ && !retired_; }
  bool input_ended() const override { return input_ended_; }
  bool output_shut() const override { return output_shut_; }
  int native_handle() override;
  void async_wait(boost::asio::socket_base::wait_type what, const boost::weak_ptr<ready_listener>& listener) override;
  void note_input() override { note_activity(); }
  void end_input() override;
  void fail(const boost::system::error_code& error, bool reading) override;

  // oneshot_client, for the socket watch: under the watch's lock, and after it, on any thread.
  boost::shared_ptr<void> hold() override { return keep_alive(); }
  void post_wake(const boost::shared_ptr<void>& held, std::uint32_t events) override {
    interest().hand_on_wake(held, events);
  }

 private:
  friend class socket_interest<impl, P>;
  class write_op;

  // The socket and who watches it for what.
  socket_interest<impl, P>& interest() { return *this; }
  using socket_interest<impl, P>::socket;
  using socket_interest<impl, P>::open;
  // What the socket's interest asks of its owner (io/socket_interest.h).
  boost::shared_ptr<void> keep_alive() { return this->weak_from_this().lock(); }
  bool uses_loop() const;
  void peer_end_seen();

  void handle_connect(const boost::system::error_code& error);
  // Once retired: closes the socket and reports the end of a connection that was up.
  void close_and_report();
  // Both with the socket non-blocking, before any send may touch it.
  void start_reading();
  void start_wait();
  void on_readable(const boost::system::error_code& error);
  void on_continue();
  // Reads until the socket holds no more, reading is paused or reads_per_wakeup is reached.
  void read_burst();
  // What one read may take at most: the owner's window and its cap, asked before each read; without an owner, no
  // bound (a connection it let go reads no more anyway).
  static std::size_t read_limit(const transport_layer* owner);
  std::size_t read_size(std::size_t limit);
  void deliver(request_queue& chunk);
  // The peer's orderly end: reported, or the end of the connection without half_close.
  void on_input_end();
  void on_relayed_input_end();
  // While reading is paused the peer's end or reset is watched for: the paused link still sees its peer leave.
  void watch_end();
  // A write's end, however it ended.
  void write_ended() { --writes_in_flight_; }
  void write_some(write_op&& op);
  // The file span at the head of op goes from its descriptor by sendfile(2), so its bytes never enter user space.
  void send_file(write_op&& op);
  // Where sendfile is refused: the next piece of the file span read through its descriptor, then written.
  void write_file_piece(write_op&& op);
  void on_write_failed(const boost::system::error_code& error);
  void tell_write_progress();
  // The idle timer's completion, on the strand.
  auto idle_timer_end();
  void start_idle_timer();
  void note_activity();
  void handle_idle_timer(const boost::system::error_code& error);
  void disconnect_owner();
  // The one wording of a failure of the link's own: "Read", "Send" or "Timer".
  void log_failure(const char* operation, const boost::system::error_code& error) const;
  const char* name_text() const { return name_.c_str(); }
  // A finite idle timeout is set.
  bool times_out() const { return idle_ && idle_->finite(); }

  // The flags first, in the tail of the interest's last word, then the counts that fill theirs.
  const bool half_close_;
  // Let go by the layer: handlers that still hold it do nothing.
  bool retired_ = false;
  // Set once the socket is non-blocking and may be written.
  bool connected_ = false;
  // The peer ended its side; the write side was shut down.
  bool input_ended_ : 1;
  bool output_shut_ : 1;
  // The socket refused sendfile: file spans go by writes of pieces read through their descriptors from then on.
  bool sendfile_refused_ : 1;
  // The close gives up on the bytes bound for the peer: a reset, never an end.
  bool reset_on_close_ : 1;
  // Pending: a readability wait or a posted continuation is queued and will read. In a burst: read_burst runs, and
  // goes on by itself when on_data_arrived pauses and resumes.
  bool reading_paused_;
  bool read_pending_ = false;
  bool in_burst_ = false;
  file_span_send file_sends_;
  // Sends whose write has not ended: the socket stays in the loop meanwhile.
  std::uint16_t writes_in_flight_ = 0;
  // The least a read asks for; 32 bits, so that it fits beside the flags.
  const std::uint32_t read_buffer_size_;

  boost::weak_ptr<transport_layer> owner_;
  strand_ptr strand_;
  boost::weak_ptr<transport_layer_events> events_sink_;
  // Its one block is shared with the layers above, which hand the name to log lines.
  shared_text_t name_;
  // Made when a timeout is set.
  std::unique_ptr<idle_timer> idle_;
};

}  // namespace io
