#pragma once

// The level of a connection stack right above the transport. On a server link it turns an address text (client
// specs separated by blanks) into one established connection: stream endpoints are tried in order, datagram
// endpoints are probed and every server that answers is tried too. On an agent link it takes the accepted socket.
// Once connected it passes everything straight through.

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "io/detail/endpoint_variant.h"
#include "io/detail/stream_socket_variant.h"
#include "io/discovery/datagram_socket_variant.h"
#include "io/discovery/discovery_layer_events.h"
#include "io/discovery/discovery_layer_options.h"
#include "io/discovery/explorer.h"
#include "io/request_queue.h"
#include "io/strand.h"
#include "io/transport_layer.h"
#include "kern/small_mutex.h"

namespace io {

class discovery_layer : public boost::enable_shared_from_this<discovery_layer>, boost::noncopyable {
 public:
  typedef io::strand_ptr strand_ptr;
  typedef transport_layer::send_done_type send_done_type;

  // The strand goes to the transport, as transport_layer::create takes it.
  static boost::shared_ptr<discovery_layer> create(boost::asio::io_context& loop,
                                                   const discovery_layer_options& options,
                                                   const strand_ptr& strand = strand_ptr());
  // On a transport of the caller's: a layer above that keeps the transport can let this layer go once its connect
  // is decided, taking the connection's events over with transport_layer::hand_over_events.
  static boost::shared_ptr<discovery_layer> create(const boost::shared_ptr<transport_layer>& transport,
                                                   const discovery::explorer::settings& settings);
  ~discovery_layer();

  void set_events(const boost::weak_ptr<discovery_layer_events>& sink);

  // Drops the connection there is and starts over with the address text; the outcome comes as one on_connected.
  // A text that names nothing fails that way at once. Throws, with nothing reported, when an entry does not
  // parse or resolve or a probe cannot start; probes already started then run to their end unheard.
  void connect(const std::string& addresses);
  // Takes an accepted, connected socket; no on_connected follows. Throws what the transport's attach throws.
  void attach(stream_socket_variant socket);

  // As transport_layer::send: done(false) may run inside the call.
  void send(request_queue&& data, send_done_type done);
  // As the transport's: the write side ends in order, later sends are dropped.
  void shutdown_output();
  // As the transport's: the paused state lasts across connects and attaches.
  void pause_reading();
  void resume_reading();
  std::string name() const;
  void disconnect();
  strand_ptr strand() const;
  // For the layers above that tune the connection (its idle timeout).
  const boost::shared_ptr<transport_layer>& transport() const { return transport_; }

 private:
  class ticket;

  discovery_layer(const boost::shared_ptr<transport_layer>& transport, const discovery::explorer::settings& settings);

  struct endpoint_visitor;

  struct connect_state {
    // A list, so that current stays valid while found servers are appended.
    std::list<stream_endpoint_variant> candidates;
    std::list<stream_endpoint_variant>::iterator current = candidates.end();
    // The probes of this attempt; callbacks of any other probe change nothing.
    std::list<datagram_socket_variant> explorers;
    // Candidates used up, probes still awaited.
    bool waiting = false;
  };

  // Called with mutex_ held.
  void reset();
  void on_stream_endpoint(const stream_endpoint_variant& endpoint);
  template <typename S>
  void on_datagram_endpoint(const typename S::endpoint_type& endpoint);
  // Connects the current candidate; a refusal of the transport ends the whole attempt.
  bool connect_current(boost::system::error_code& failure);
  // With mutex_ held: every transport connect or attach goes out with a ticket of its own.
  void connect_transport(const stream_endpoint_variant& endpoint);
  void retire_ticket();

  // The transport's events, each with the ticket of the connect or attach that made its connection.
  void on_connected(ticket& from, const boost::system::error_code& error);
  void on_disconnected(ticket& from);
  void on_data_arrived(request_queue& data);
  void on_input_ended();

  void on_server_found(datagram_socket_variant socket, const discovery::explorer::record& answer);
  void on_explore_done(datagram_socket_variant socket, const boost::system::error_code& code);

  // Raised on the caller's thread, which is the transport's strand.
  void raise_connected(const boost::system::error_code& code);
  // From the probes' threads: the failure travels through the strand like every other event, and is dropped when
  // a newer connect or attach has begun meanwhile.
  void post_failure(std::uint64_t attempt, const boost::system::error_code& code);
  void on_posted_failure(std::uint64_t attempt, boost::system::error_code code);
  // Drops the transport's connection for a connect that has only probes to wait for, unless a newer attempt began
  // or this one has already connected to a server a probe found.
  void post_drop(std::uint64_t attempt);
  void on_posted_drop(std::uint64_t attempt);

  boost::asio::io_context& loop_;
  discovery::explorer::settings settings_;
  boost::shared_ptr<transport_layer> transport_;
  boost::weak_ptr<discovery_layer_events> events_sink_;
  mutable small_mutex_t mutex_;
  // What the connect under way tries and awaits; none otherwise, so that a connected or attached link holds none.
  std::unique_ptr<connect_state> connecting_;
  // Counts connects and attaches, so that a failure posted for an earlier attempt is not reported for a later one.
  std::uint64_t attempt_ = 0;
  // The ticket of the transport connect in flight or of the connection it made; none after connect or attach began
  // until the next transport connect or attach.
  boost::shared_ptr<ticket> ticket_;
  // Retired tickets of connections the layer above heard of: each lives until its connection's end has gone up.
  std::list<boost::shared_ptr<ticket>> draining_;
};

}  // namespace io
