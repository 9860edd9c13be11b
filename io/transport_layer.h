#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/detail/endpoint_variant.h"
#include "io/detail/stream_socket_variant.h"
#include "io/native_link.h"
#include "io/request_queue.h"
#include "io/strand.h"
#include "io/transport_layer_events.h"
#include "io/transport_layer_options.h"
#include "kern/shared_text.h"

namespace io {

// The lowest layer of a connection stack: one logical stream link that holds at most one connection at a time,
// made by connecting to a tcp, spx or nbs endpoint or by taking over an accepted socket. Everything it holds lives on
// its strand, and its callers are there already (the layers above, the pair): a call from elsewhere fails the strand
// check rather than being rerouted. It reports upward on the strand, and never raises an event inside a call.
class transport_layer : public boost::enable_shared_from_this<transport_layer>, boost::noncopyable {
 public:
  class impl_iface;
  template <typename P>
  class impl;

  typedef io::strand_ptr strand_ptr;
  // Told once per send, on the strand: true after the whole queue was written, false when it was dropped.
  typedef boost::function<void(bool written)> send_done_type;

  // A read never asks for more than this, however much the socket holds: the most one chunk pins.
  static constexpr std::size_t max_read_size = std::size_t(256) << 10;
  // Reads in a row before the connection lets the strand's other handlers run.
  static constexpr int reads_per_wakeup = 16;

  // Runs on strand when one is given, so that links relayed into each other serialise together; else on its own.
  static boost::shared_ptr<transport_layer> create(boost::asio::io_context& io_service,
                                                   const transport_layer_options& options,
                                                   const strand_ptr& strand = strand_ptr());
  ~transport_layer();

  // Only create makes one, with its control block in the same allocation.
  class make_key {
    friend class transport_layer;
    explicit make_key() = default;
  };
  transport_layer(make_key, boost::asio::io_context& io_service, const transport_layer_options& options,
                  const strand_ptr& strand);

  // Each connection copies the sink when it is made, so it must be set before the first attach or connect.
  void set_events(const boost::weak_ptr<transport_layer_events>& sink);
  // On the strand: the sink of the current connection too, so that a connection made for one sink (a connect
  // attempt's) reports to another from now on.
  void hand_over_events(const boost::weak_ptr<transport_layer_events>& sink);

  // Both on the strand, or while the link is being set up and nothing of it runs yet.
  // Takes over an accepted, connected socket; reads start at once (unless reading is paused) and no on_connected
  // follows. Throws boost::system::system_error when the peer's address cannot be read; the socket then stays held,
  // unread, until the next connect, attach or disconnect.
  // name: the text the connection goes by, made by the caller from the same peer address (one block then serves
  // both); empty, the connection makes it.
  void attach(stream_socket_variant socket, shared_text_t name = shared_text_t());
  // Replaces the current connection and starts an asynchronous connect; its outcome comes as on_connected.
  void connect(const stream_endpoint_variant& endpoint);

  // The rest on the strand only.
  // Writes the whole queue, then marks its requests sent, releases them and calls done(true). Without a connection
  // that is up (none, one still connecting, one whose output was shut down) the requests are released unsent and
  // done(false) runs. A failed write drops the connection, releases the requests unsent and calls done(false).
  // Writes are not ordered here: the caller keeps at most one in flight.
  void send(request_queue&& data, send_done_type done);
  // Drops the current connection; on_disconnected is posted when it was up.
  void disconnect();
  // The same with a reset: its peer reads ECONNRESET, never an end, and what the socket still holds is dropped. For
  // a link whose bytes are given up.
  void reset();
  // Ends the current connection's write side in order (the peer reads its end); later sends are dropped.
  void shutdown_output();
  // While paused no read starts and data waits in the socket, so the peer's writes stall; the idle timer keeps
  // counting. The state is the layer's: a connection made later starts paused too.
  void pause_reading();
  void resume_reading();
  // On the strand: each read takes at most cap bytes from here on, besides the window of the options; 0 lifts it.
  void cap_reads(std::uint16_t cap) { read_cap_ = cap; }

  // Both on the strand, or during set-up.
  // Applies to the current connection and to the ones made later; +infinity switches it off.
  void set_idle_timeout(const boost::posix_time::time_duration& timeout);
  // The current connection's endpoint text, or "<unbounded>".
  std::string name() const;
  // The layer let its last connection go (dropped, reset, failed) and has none since: what that connection brought in
  // counts no more.
  bool connection_gone() const { return connection_gone_; }
  // The same text as one block, which the holder keeps however long the connection lives; empty without one.
  shared_text_t shared_name() const;
  // The current connection for a relay that moves its bytes by itself; empty without one that is up.
  boost::shared_ptr<native_link> native_connection() const;
  // Work posted here runs serialised with this layer's connect, arrival and disconnection events.
  strand_ptr strand() const { return strand_; }
  boost::asio::io_context& io_service() const { return strand_->get_inner_executor().context(); }

 private:
  friend struct transport_layer_test_access;
  struct attach_visitor;
  struct connect_visitor;

  template <typename P>
  boost::shared_ptr<impl<P>> make_impl();
  void drop_current();
  // A connection's own failure drops it only while it is still the current one, never its successor.
  void disconnect_connection(const impl_iface* connection);
  // Releases the requests unsent first, so done sees every completion of the queue already run.
  static void drop_unsent(request_queue&& data, const send_done_type& done);

  const strand_ptr strand_;
  // What each connection is made with, field by field rather than the whole options record, since every link holds
  // them. All on the strand once the link runs.
  boost::posix_time::time_duration idle_timeout_;
  sendfile_call* const sendfile_;
  // Kept here alone: a connection asks its owner for it before each burst of reads.
  const read_window_iface* const read_window_;
  boost::shared_ptr<impl_iface> current_;
  boost::weak_ptr<transport_layer_events> events_sink_;
  const std::uint32_t read_buffer_size_;
  // Sends taken, each one write of what the layer above gathered; for tests that look at what leaves together. It
  // fills padding every link has, and may wrap.
  std::uint32_t sends_ = 0;
  // A cap of the link's own on each read beside the shared window (cap_reads), 0 for none; small enough to fill the
  // padding every link has.
  std::uint16_t read_cap_ = 0;
  const bool half_close_;
  bool reading_paused_ = false;
  bool connection_gone_ = false;
};

}  // namespace io
