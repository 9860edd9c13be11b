#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/detail/stream_socket_variant.h"
#include "io/native_link.h"
#include "io/proto/body_gate.h"
#include "io/proto/body_writer.h"
#include "io/proto/held_output.h"
#include "io/proto/params.h"
#include "io/proto/text_protocol_layer_events.h"
#include "io/proto/text_protocol_layer_options.h"
#include "io/proto/text_protocol_parser.h"
#include "io/proto/transformation_layer.h"
#include "io/read_window.h"
#include "io/request_queue.h"
#include "io/strand.h"
#include "kern/stable_texts.h"

namespace io {
namespace proto {

// Defined by the tests, the one reader of what lies below the layer.
struct text_protocol_layer_test_access;

// The top of a connection side's generic stack: numbers and frames outgoing commands, parses arriving bytes into
// commands reported to its events sink, streams bodies into a buffer or a body writer, and can be switched for good
// to raw relaying. A switch asked for from the sink while it hears one of the link's commands (raw mode, a new
// incoming filter) takes effect right behind that command, even in the middle of an arriving chunk.
class text_protocol_layer : public transformation_layer_events,
                            public boost::enable_shared_from_this<text_protocol_layer>,
                            private text_protocol_parser_events,
                            private body_gate_t::host_iface,
                            boost::noncopyable {
 public:
  typedef body_writer_iface writer_iface;
  typedef text_protocol_parser::internal_parser_violation internal_parser_violation;
  typedef io::strand_ptr strand_ptr;

  // With a strand, the whole stack runs on it: the two links of a relayed pair share one, so their events are
  // handled one at a time and a chunk passes from one link to the other on the same thread.
  static boost::shared_ptr<text_protocol_layer> create(boost::asio::io_context& io_service,
                                                       const text_protocol_layer_options& options,
                                                       const strand_ptr& strand = strand_ptr());
  ~text_protocol_layer() override;

  // Only create makes one, with its control block in the same allocation.
  class make_key {
    friend class text_protocol_layer;
    explicit make_key() = default;
  };
  text_protocol_layer(make_key, boost::asio::io_context& io_service, const text_protocol_layer_options& options,
                      const strand_ptr& strand);

  // Before the link starts.
  void set_events(const boost::weak_ptr<text_protocol_layer_events>& sink);

  // The server link: a blank-separated list of client specs; the outcome comes as on_connected.
  void connect(const std::string& addresses);
  // The agent link: an accepted socket is read at once; no on_connected follows. On the strand or during set-up.
  void attach(stream_socket_variant socket);
  // On the strand, as everything below that does not say otherwise: the pair and the layers above run there, and a
  // call from elsewhere fails the strand check rather than being rerouted.
  void disconnect();
  // The same with a reset, for a link whose bytes the caller gives up wherever they wait.
  void reset();
  // Once everything sent before it is written, the write side is shut down (on_output_ended follows).
  void end_output();

  // On the strand, or during set-up: the peer endpoint text of the current connection, "<unbounded>" without one.
  std::string name() const;
  // Any thread: the peer of the latest connection, kept after it ends; valid for the layer's life.
  const char* peer_name() const { return log_name(); }
  strand_ptr strand() const;
  void set_idle_timeout(const boost::posix_time::time_duration& timeout);
  // On the strand: bytes waiting to be written on the link.
  std::uint64_t output_backlog() const;
  // Flow control for a relay. The link is read only while no reason holds; the layer holds own_backlog by itself
  // while its output is over the mark.
  typedef transformation_layer::pause_reason pause_reason;
  void pause_reading(pause_reason reason = transformation_layer::other_link_backlog);
  void resume_reading(pause_reason reason = transformation_layer::other_link_backlog);

  // Each returns the number the command went out with (0 when raw or unnumbered, or held behind a streamed command
  // and numbered as it goes out); commands reach the wire in the order of their numbers.
  std::uint32_t send(request_queue&& data);
  // The command is the last one framed: everything after it, both ways, is relayed raw.
  std::uint32_t send_and_disable_parser(request_queue&& data);
  // Bytes relayed raw from the other link, never numbered; from the first of them on, nothing sent is numbered.
  void send_raw(request_queue&& data);
  // The command goes out as it is; the filter encodes every byte sent after it.
  std::uint32_t send_and_add_outcoming_filter(request_queue&& data,
                                              const transformation_layer::outcoming_filter_ptr& filter);
  void add_outcoming_filter(const transformation_layer::outcoming_filter_ptr& filter);
  // The command goes out as it is and switches both ways behind it: outgoing encodes every byte sent after it, and
  // incoming decodes what the peer sends once it has read the command. The peer reads it only once it is written, so
  // every byte the link holds or has waiting in its socket by then (behind a held body, a budget wait or a backlog)
  // is read as it is, and incoming joins at the first command boundary behind them; nothing is decoded before the
  // write. incoming is the link's first incoming filter; one such switch at a time (a second throws
  // std::logic_error while the first waits for its write).
  std::uint32_t send_and_add_filters(request_queue&& data, const transformation_layer::outcoming_filter_ptr& outgoing,
                                     const transformation_layer::incoming_filter_ptr& incoming);
  // From the sink while it hears this link's command: decodes the bytes right behind that command. Elsewhere:
  // decodes the chunks that arrive after the call, or, with a command under way (a held body), the bytes behind it.
  void add_incoming_filter(const transformation_layer::incoming_filter_ptr& filter);
  // Raw mode for good. From the sink while it hears this link's command the bytes right behind it are the first
  // relayed raw.
  void disable_parser();
  // The same for arriving bytes only: commands sent stay numbered until raw bytes follow them (send_raw), so that a
  // command the other link still finishes goes out framed. A command under way on this link ends framed first.
  void disable_input_parser();
  // Arriving bytes are relayed raw, or will be behind the command under way.
  bool raw() const { return raw_; }
  // On the strand: no byte of a next command has arrived since the last one ended.
  bool between_commands() const { return parser_.between_commands(); }
  // On the strand: the link's input stops inside a command, or inside bytes that have not yet decoded to one.
  bool inside_command() const { return !parser_.between_commands() || lower_->input_inside_unit(); }
  // On the strand: arriving bytes go up raw with no command left to finish first, no filter works either way, and no
  // byte read waits below for the link to resume.
  bool plain_raw() const {
    return raw_ && !switch_pending_ && !joining_ && !lower_->filtered() && !lower_->input_kept();
  }

  // For a relay that moves a plain raw link's bytes below the stack (io/splice_pump.h), on the strand: the current
  // connection, empty without one that is up, and the moment the output has nothing left to write.
  boost::shared_ptr<native_link> native_connection() const;
  bool output_idle() const { return lower_->output_idle(); }
  // Bytes the link holds unread in its socket; none when it cannot tell.
  std::optional<std::uint64_t> socket_unread() const;
  void when_output_idle(boost::function<void()> idle) { lower_->when_output_idle(std::move(idle)); }
  // What such a relay holds its writes on the link to: as long as output may wait on the peer unwritten.
  std::chrono::milliseconds output_stall_time() const { return lower_->output_stall_time(); }

  // From on_command_header: the body of that command goes to writer.
  void set_custom_writer(const boost::shared_ptr<writer_iface>& writer);

  // A command streaming in from the other link, on the strand. open_stream numbers its head and sends it; its further
  // bytes go as they are through send_streamed. Until it ends, whatever else is sent, a filter added or the output
  // ended waits behind it in order (the link is not read while much waits). end_stream_with_next_send: the next
  // send, send_and_disable_parser or send_and_add_outcoming_filter carries its last bytes, unnumbered, and what waited
  // goes out right behind them and the switch they make; with last_framed the commands that waited are dropped, as
  // the link's output turns raw behind them. So the caller that ends a stream makes the stream's last bytes its very
  // next send (relay_stream_t::finish says how); the layer cannot tell them from another command. One stream at a
  // time, ended once: a second open_stream while one is under way, or send_streamed or end_stream_with_next_send once
  // its end is announced, throws std::logic_error. On a link whose connection went, the stream went too, and these
  // calls send nothing. The sink hears on_stream_in as the stream opens and once what waited has gone.
  std::uint32_t open_stream(request_queue&& head);
  void send_streamed(request_queue&& bytes);
  void end_stream_with_next_send(bool last_framed = false);
  bool streaming_in() const { return stream_in_ != nullptr; }
  // What one read of a framed link takes at most, but for the body of a command the proxy reads itself: the read
  // that carries a header cannot know whether its body streams out, and then it holds no more than a streamed read.
  static constexpr std::uint16_t relay_read_window = 16 * 1024;
  // A body streams out of the link (on), or no longer: its reads stay within relay_read_window.
  void window_reads(bool on);
  // From on_command_header: a longer body is a violation of the link, refused before any of it is read. Narrows only.
  void cap_body(std::uint64_t max_length) { parser_.cap_body(max_length); }
  // From on_command_header: the body of that command, if any and not already going to a writer, is dropped as it
  // comes, so nothing of it is held. Also while the body is held (hold_body), before it is released.
  void discard_body();
  // From on_command_header, and then at any time on the strand until released: the body of the command under way is
  // not read, kept or charged. The link stops reading at once, as one waiting for the budget does (it still sees its
  // peer's end or reset, and no clock of its runs), and its later commands wait behind it. Released, the body is read
  // as any other. A new connection starts released. A body held for the body stall time is a violation of the link,
  // whose line says what it waited for (waits_for, a text that outlives the hold, such as a literal).
  void hold_body(bool hold, const char* waits_for = "");
  bool body_held() const { return gate_ && gate_->body_held(); }
  // From on_command_header, once the handler has begun: the body goes to a writer (set_custom_writer), or its handler
  // capped it to read it in memory.
  bool body_has_writer() const { return parser_.body_writer() != nullptr; }
  bool body_capped() const { return parser_.body_capped(); }
  // From the sink while it hears on_command: the charge of the command's body, which stays counted against the body
  // budget until the charge goes (with the body, once it is written on). Untaken, it is given back after on_command.
  body_charge_t take_body_charge() { return gate_ ? gate_->take_charge() : body_charge_t(); }
  // On the strand: all the time the link has waited for the body budget, up to now.
  std::chrono::steady_clock::duration budget_wait() const {
    return gate_ ? gate_->budget_wait() : std::chrono::steady_clock::duration();
  }

 private:
  friend struct text_protocol_layer_test_access;

  const boost::shared_ptr<transformation_layer>& lower() const { return lower_; }

  // transformation_layer_events
  void on_connected(const boost::system::error_code& code) override;
  void on_disconnected() override;
  void on_data_arrived(request_queue& data) override;
  void on_error(const char* what) override;
  void on_output_backlog(bool over) override;
  void on_input_ended() override;
  void on_input_end_seen() override;
  void on_output_ended() override;
  void on_reading_paused(bool paused) override;
  void on_outcoming_filter_joined(const transformation_layer::outcoming_filter_ptr& filter) override;

  // text_protocol_parser_events
  void on_command_header(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                         const params_range& params) override;
  void on_body_progress(std::uint64_t body_length, std::uint64_t received) override;
  void on_command(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                  const params_range& params, std::vector<char>& body) override;
  void on_violation(const char* text) override;
  const char* connection_name() const override { return log_name(); }

  bool may_read_body() override { return gate().may_read_body(); }
  body_gate_t& gate();

  // body_gate_t::host_iface
  void hold_for_budget(bool hold) override;
  bool reading_held() const override { return lower_->reading_paused(); }
  bool held_for_another_link() const override;
  boost::weak_ptr<void> gate_owner() override { return weak_from_this(); }
  strand_ptr gate_strand() const override { return strand(); }
  // The body broke the framing: the link ends with it.
  void fail_body(const std::string& text) override;

  // Puts the next number in front of data and logs it.
  std::uint32_t number(request_queue& data);
  // Output asked for while a command streams in waits behind it: true when it was held.
  bool held(held_output_t::op kind, request_queue& data,
            const transformation_layer::outcoming_filter_ptr& filter = transformation_layer::outcoming_filter_ptr());
  // The streamed command's last bytes are out: what waited goes, in order.
  void end_stream_in();
  void ask_switch();
  // The read window the link's state calls for: every read of a framed link, but those of a body the proxy reads
  // itself, stays within relay_read_window; raw reads are the transport's own.
  void cap_reads();
  void log_raw_mode() const;
  // Parses a chunk, or relays it raw; false when the link failed on it. What it leaves in data goes back below.
  bool take_chunk(request_queue& data, const boost::shared_ptr<text_protocol_layer_events>& sink);
  // The parser stopped behind the switching command; rest holds the bytes after it.
  void take_switch(request_queue& data, request_queue& rest, const boost::shared_ptr<text_protocol_layer_events>& sink);
  // A chunk while the bytes read as they were sent are counted down (joining_t::plain_ahead).
  void take_plain_bytes(request_queue& data, const boost::shared_ptr<text_protocol_layer_events>& sink);
  // Every plain byte is parsed: the incoming filter joins at the first command boundary from here on, and behind,
  // the bytes after the plain ones, goes to it, or to the parser first while the command under way lasts.
  void join_input_switch(request_queue& data, request_queue&& behind,
                         const boost::shared_ptr<text_protocol_layer_events>& sink);

  // The name log lines carry: the peer of the latest connection, kept after it ends; read from any thread.
  const char* log_name() const { return names_.newest("<unbounded>"); }
  // Keeps a reference to the name's block, the one the transport holds; an empty name leaves the published one.
  void publish_name(shared_text_t name);

  boost::shared_ptr<transformation_layer> lower_;
  text_protocol_parser parser_;
  // On the strand, like everything below but raw_ and the name: numbering and sending are one step there, so the
  // wire order is the order of the numbers.
  std::uint32_t outgoing_ = 0;
  // The one option the layer itself reads; the rest went to the layers below at creation.
  const bool sequence_numbers_;
  // Read from any thread: raw_ for arriving bytes, output_raw_ for the numbering of what is sent.
  std::atomic<bool> raw_{false};
  std::atomic<bool> output_raw_{false};
  // Inside on_data_arrived, where a switch must wait for the end of the command under way.
  bool parsing_ = false;
  // A switch asked for while parsing, and the incoming filters that join with it (made for the switch only).
  bool switch_pending_ = false;
  // A body streams out of the link to the other one (window_reads).
  bool streams_out_ = false;
  // What the gate is made with, kept in the room the flags leave.
  const std::uint32_t body_stall_ms_;
  const std::shared_ptr<body_budget_t> body_budget_;
  // Who may read a body and who is judged: the budget and the body stall. Made with the link's first body and kept
  // for the link's life, since the waits it starts end on it: an idle link holds none.
  std::unique_ptr<body_gate_t> gate_;
  // Incoming filters that wait to join, made for a switch only: those asked for while a command is under way join
  // right behind it; the one of send_and_add_filters once its command is written and the bytes sent before it are
  // parsed.
  struct joining_t {
    std::vector<transformation_layer::incoming_filter_ptr> behind_command;
    transformation_layer::incoming_filter_ptr after_write;
    // The outgoing filter that joins behind the switching command: told as that command is written.
    transformation_layer::outcoming_filter_ptr written_with;
    // Set as the command is written: the bytes still to parse as they are before the filter may join.
    std::optional<std::uint64_t> plain_ahead;
  };
  std::unique_ptr<joining_t> joining_;
  // The switch of send_and_add_filters while its filter waits; null without one.
  joining_t* switch_after_write() const { return joining_ && joining_->after_write ? joining_.get() : nullptr; }
  // Lets the block go once nothing waits in it.
  void release_joining();
  // While a command streams into the link from the other one: what waits behind it.
  struct stream_in_t {
    held_output_t held;
    // The next send carries the command's last bytes.
    bool ending = false;
    // The streamed command is the last framed one the link's peer reads.
    bool last_framed = false;
    // The link's reading is held for the queue.
    bool reading_held = false;
  };
  std::unique_ptr<stream_in_t> stream_in_;

  boost::weak_ptr<text_protocol_layer_events> events_sink_;
  // Strand only: the sink locked once for the chunk being parsed, null outside a parse or when the sink is gone.
  text_protocol_layer_events* chunk_sink_ = nullptr;

  // Published on the strand or during set-up; the newest names the link in log lines, read from any thread. Every
  // name ever published, so that a pointer a sender has loaded stays valid for the layer's life, even once the
  // connection that shares the block is gone. A layer sees one connection in its life, a few when it reconnects, so
  // the list stays short.
  stable_texts_t names_;
};

}  // namespace proto
}  // namespace io
