#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "io/detail/stream_socket_variant.h"
#include "io/discovery/discovery_layer_events.h"
#include "io/discovery/explorer_settings.h"
#include "io/proto/incoming_chain.h"
#include "io/proto/output_batcher.h"
#include "io/proto/transformation_filters.h"
#include "io/proto/transformation_layer_options.h"
#include "io/request_queue.h"
#include "io/strand.h"
#include "io/write_gather.h"
#include "kern/shared_text.h"

namespace io {

class discovery_layer;
class transport_layer;

// What the layer above the transformation layer hears: decoded bytes and the connection's ups and downs.
class transformation_layer_events {
 public:
  virtual void on_connected(const boost::system::error_code& code) = 0;
  virtual void on_disconnected() = 0;
  // Decoded bytes, on the connection's strand. Bytes the receiver leaves in data are the ones behind a command after
  // which an incoming filter joined (added from inside this call): they go through the new filters and come up again.
  // Left while reading is paused, they wait and come up again first when it resumes, before anything read later.
  // Anything else left is dropped.
  virtual void on_data_arrived(request_queue& data) = 0;
  // An incoming filter could not decode its input; the connection is closed right after.
  virtual void on_error(const char* what) = 0;
  // The output waiting on the link went over its high-water mark (true) or drained below half of it (false).
  virtual void on_output_backlog([[maybe_unused]] bool over) {}
  // With half_close: the peer ended its side in order, after every byte it sent came up here.
  virtual void on_input_ended() {}
  // While the link is paused: the peer ended its side, though bytes it sent before may still wait unread. Once per
  // connection; on_input_ended follows when the reads reach the end.
  virtual void on_input_end_seen() {}
  // What end_output asked for is done: every byte queued before it was written and the write side is shut down.
  virtual void on_output_ended() {}
  // Reading stopped for some reason (true), or goes on again once none holds (false).
  virtual void on_reading_paused([[maybe_unused]] bool paused) {}
  // An outcoming filter took over, just before the write that carries the last bytes ahead of it starts (at once when
  // they went with an earlier write): the peer can have read them only from now on.
  virtual void on_outcoming_filter_joined([[maybe_unused]] const outcoming_filter_ptr& filter) {}
  virtual ~transformation_layer_events() = default;
};

// The layer that runs every byte of a connection through its filter chains (compression when agreed), batches the
// output with one write in flight, tells when the output backs up, and decodes arriving bytes a bounded piece at a
// time so that a paused link holds its undecoded input instead of decoding it. It sits on the transport, which it
// owns; a connect goes through a discovery layer that lives only until the connect is decided, so a connected or
// attached link holds none.
class transformation_layer : public discovery_layer_events,
                             private output_batcher::owner_iface,
                             public boost::enable_shared_from_this<transformation_layer>,
                             boost::noncopyable {
 public:
  typedef io::outcoming_filter outcoming_filter;
  typedef io::incoming_filter incoming_filter;
  typedef io::outcoming_filter_ptr outcoming_filter_ptr;
  typedef io::incoming_filter_ptr incoming_filter_ptr;
  typedef io::strand_ptr strand_ptr;

  class internal_error : public std::runtime_error {
   public:
    explicit internal_error(const std::string& text) : std::runtime_error(text) {}
  };

  // Input that a decoder cannot make sense of; fatal for the connection.
  class incoming_filter_error : public std::exception {
   public:
    explicit incoming_filter_error(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

   private:
    std::string text_;
  };

  // With a strand, the stack runs on it (the two links of a relayed pair share one); else it makes its own.
  static boost::shared_ptr<transformation_layer> create(boost::asio::io_context& io_service,
                                                        const transformation_layer_options& options,
                                                        const strand_ptr& strand = strand_ptr());
  ~transformation_layer() override;

  // Only create makes one, with its control block in the same allocation.
  class make_key {
    friend class transformation_layer;
    explicit make_key() = default;
  };
  transformation_layer(make_key, boost::asio::io_context& io_service, const transformation_layer_options& options,
                       const strand_ptr& strand);

  void set_events(const boost::weak_ptr<transformation_layer_events>& sink);

  // Every call below on the strand only, where the layer above and the pair already are.
  // An exception on the way down resets the output, drops the connection and is passed on (on the strand only).
  void send(request_queue&& data);
  // data goes out as it is; the filter encodes every byte sent after it, wherever the output stands.
  void send_and_add_outcoming_filter(request_queue&& data, const outcoming_filter_ptr& filter);
  // Encodes every byte sent after the call.
  void add_outcoming_filter(const outcoming_filter_ptr& filter);
  // Once everything sent before it is written, shuts the write side down and tells on_output_ended; what is sent
  // after it is dropped unsent.
  void end_output();

  // On the strand: bytes waiting to be written on the link, as counted against the high-water mark.
  std::uint64_t output_backlog() const;
  // On the strand: nothing waits to be written and the output is not ending.
  bool output_idle() const { return output_.idle() && !ending_output_; }
  // Who may wait on one link's output at once: a body relayed into the link (io/proto/relay_stream.h) and the splice
  // relay's direction into it (proxy/splice_relay.h), one wait each, with room to spare.
  static constexpr std::size_t max_output_idle_waiters = 4;
  // On the strand: idle runs once, on the strand in a handler of its own, when the output is idle (soon when it is
  // now). Every waiter runs, in the order they came; the end of the connection drops them all. A waiter beyond
  // max_output_idle_waiters is refused at once with internal_error: an owner waits again only once its wait ran.
  void when_output_idle(boost::function<void()> idle);
  // How long output may wait on the peer with none of it written; zero: for ever. A relay that writes the link below
  // the layer (io/splice_pump.h) holds it to the same.
  std::chrono::milliseconds output_stall_time() const { return std::chrono::milliseconds(output_stall_ms_); }
  // On the strand: a filter works, or waits to join, in either direction.
  bool filtered() const { return input_.size() != 0 || output_.filtered(); }
  // On the strand: decoded bytes that the layer above left as reading paused wait for the resume.
  bool input_kept() const { return input_.keeps(); }
  std::uint64_t input_kept_size() const { return input_.kept_size(); }
  // On the strand: a decoder has taken bytes that have not decoded to their end.
  bool input_inside_unit() const { return input_.inside_unit(); }

  // Why reading stops; the link is read only while none holds. The layer itself holds own_backlog while its output
  // is over the high-water mark: the proxy's own answers go out on the link that asked, so a peer that asks without
  // reading would otherwise grow the output without bound. spliced: a relay reads the socket below the layer
  // (io/splice_pump.h). relay_window: a body streams from the link to another whose output has not taken the last
  // window yet. held_output: much of the link's own output waits behind a command streaming into it.
  enum pause_reason : unsigned {
    other_link_backlog = 1u,
    own_backlog = 2u,
    body_budget = 4u,
    spliced = 8u,
    relay_window = 16u,
    held_output = 32u
  };
  // While paused nothing is read and decoded input held back stays held.
  void pause_reading(pause_reason reason = other_link_backlog);
  void resume_reading(pause_reason reason = other_link_backlog);
  // On the strand.
  bool reading_paused() const { return pause_reasons_ != 0; }
  // On the strand: one of these reasons holds reading.
  bool paused_for(unsigned reasons) const { return (pause_reasons_ & reasons) != 0; }
  // On the strand: a reason other than this one holds reading.
  bool paused_beyond(pause_reason reason) const { return (pause_reasons_ & ~static_cast<unsigned>(reason)) != 0; }
  // Decodes every chunk that arrives after the call.
  void add_incoming_filter(const incoming_filter_ptr& filter);

  // On the strand, or during set-up while no earlier connect of the link is under way. A blank-separated list of
  // client specs, as discovery_layer::connect takes it; the outcome comes as one on_connected.
  void connect(const std::string& addresses);
  // An accepted, connected socket, read at once; no on_connected follows. Throws what the transport's attach throws.
  // name as the transport's attach takes it.
  void attach(stream_socket_variant socket, shared_text_t name = shared_text_t());
  // On the strand, or during set-up: the peer endpoint text, "<unbounded>" without a connection.
  std::string name() const;
  // The same as the connection's own block, empty without a connection.
  shared_text_t shared_name() const;
  // Drops the connection: in order when nothing waits to be written, else with a reset (transport_layer::reset), so
  // that its peer never reads an end behind output that was given up.
  void disconnect();
  // Drops the connection with a reset whatever waits: bytes bound for the peer that wait elsewhere are given up.
  void reset();
  strand_ptr strand() const;
  // For the layer above: the connection's idle timeout, and the connection a relay moves bytes on by itself.
  const boost::shared_ptr<transport_layer>& transport() const { return transport_; }

  void on_connected(const boost::system::error_code& code) override;
  void on_disconnected() override;
  void on_data_arrived(request_queue& data) override;
  void on_input_ended() override;
  void on_write_progress() override;
  void on_input_end_seen() override;

 private:
  struct output_wait_t;
  struct stall_watch_t;

  // The output's owner.
  void write_batch(request_queue&& batch, std::uint64_t ticket) override;
  void on_filter_joined(const outcoming_filter_ptr& filter) override;
  void on_backlog(bool over) override;
  bool on_owner_strand() const override { return strand()->running_in_this_thread(); }
  void on_write_done(std::uint64_t ticket, bool written);
  // Starts the next write, or, with a gather open and no write in flight, leaves it to the gather's close.
  void pump_output();
  // By the gather this link joined (io/write_gather.h), as it closes: the write of what was queued meanwhile starts.
  // A failure drops the link and is reported here, never thrown.
  static void write_gathered(void* layer) noexcept;
  // The output asked to end has drained: the write side goes down.
  void finish_output_if_drained();
  // What is sent once the output ends never reaches the wire; its completions hear it was not sent.
  void drop_past_end(request_queue& data);
  // Hands decoded bytes up, then goes on with input the decoders hold back, until it is used up or reading pauses.
  void deliver(request_queue& data, bool decoded, std::size_t through);
  void on_resumed();
  void add_pause(pause_reason reason);
  void remove_pause(pause_reason reason);
  void tell_reading_paused(bool paused);
  // The output failed: everything queued is dropped, and so is the connection.
  void fail_output();
  // A write this large (wire bytes and what its requests hold) is watched for a stall from its start.
  static constexpr std::uint64_t watched_write_size = 16 * 1024;
  // Output waits on the peer: the stall watch starts unless it runs. Bytes went out: counts only where the socket
  // cannot say what its peer took.
  void watch_output();
  void note_output_progress();
  void arm_output_stall(std::chrono::steady_clock::duration after);
  void on_output_stall(const boost::system::error_code& error);
  // Lets the wait state go once nobody waits for the output and no watch runs.
  void release_output_wait();
  void fail_input(const char* what);
  void tell_if_idle();
  // The connect's discovery layer goes, and with it the connect state unless it keeps probes of its own.
  void drop_connector();

  incoming_chain input_;
  boost::shared_ptr<transport_layer> transport_;
  struct connect_state_t {
    explicit connect_state_t(const discovery::explorer::settings& probes) : probe_settings(probes) {}
    // What each connect's discovery runs its probes with.
    const discovery::explorer::settings probe_settings;
    // While a connect is under way, on the strand once the link runs.
    boost::shared_ptr<discovery_layer> connector;
  };
  // Made for a connect under way, and kept only when the probes are not the defaults: only a server link connects,
  // and every link of the proxy runs the default probes, so an idle link holds neither.
  std::unique_ptr<connect_state_t> connect_;
  boost::weak_ptr<transformation_layer_events> events_sink_;
  // All on the strand. The pause reasons that hold, one bit each; a byte, so that the stall time fits beside it.
  std::uint8_t pause_reasons_ = 0;
  // end_output was asked for; the write side is down.
  bool ending_output_ = false;
  bool output_ended_ = false;
  // Output waits for the close of the gather it joined (io/write_gather.h).
  bool gathered_ = false;
  // The output's stall time in milliseconds; 0: never.
  std::uint32_t output_stall_ms_;
  // Made only while someone waits for the output to be idle or output waits on the peer: every link holds the
  // pointer, and nearly every link is idle.
  std::unique_ptr<output_wait_t> output_wait_;
  // Last, so that it goes first: the completions it runs may still ask for the connection's name.
  output_batcher output_;
};

}  // namespace io
