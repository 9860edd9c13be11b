#include "io/proto/text_protocol_layer.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "io/detail/ip.h"
#include "io/detail/ipx.h"
#include "io/detail/netbios.h"
#include "io/detail/weak_binder.h"
#include "io/progress_clock.h"
#include "io/proto/discarding_body_writer.h"
#include "io/transport_layer.h"
#include "kern/log_escape.h"
#include "kern/logger.h"
#include "kern/text.h"
#include "kern/trace_frame.h"

namespace io {
namespace proto {

namespace {

// The header part of an outgoing command for the "snd" line: its bytes up to the first "\r".
std::string header_of(const request_queue& data) {
  std::string text;
  for (const request_queue::request* r = data.head(); r; r = r->next()) {
    // A file span holds no bytes in memory; a header never reaches into one.
    if (r->as_file() != nullptr) break;
    const boost::asio::const_buffer bytes = r->const_buffer();
    const char* begin = static_cast<const char*>(bytes.data());
    const char* end = begin + bytes.size();
    for (const char* p = begin; p != end; ++p) {
      if (*p == '\r') {
        text.append(begin, p);
        return text;
      }
    }
    text.append(begin, end);
  }
  return text;
}

// Marks the parse under way and lends it the sink locked for the chunk, for as long as it parses, whatever leaves
// the parser.
class parsing_scope : boost::noncopyable {
 public:
  parsing_scope(bool& parsing, text_protocol_layer_events*& lent_sink, text_protocol_layer_events* sink)
      : parsing_(parsing), was_parsing_(parsing), lent_sink_(lent_sink), previous_sink_(lent_sink) {
    parsing_ = true;
    lent_sink_ = sink;
  }
  ~parsing_scope() {
    lent_sink_ = previous_sink_;
    parsing_ = was_parsing_;
  }

 private:
  bool& parsing_;
  const bool was_parsing_;
  text_protocol_layer_events*& lent_sink_;
  text_protocol_layer_events* previous_sink_;
};

// The sink may take the charge of the command it hears; what it leaves goes when it returns, or throws.
// A link with no gate yet has no charge to hand on.
class reporting_scope : boost::noncopyable {
 public:
  explicit reporting_scope(const std::unique_ptr<body_gate_t>& gate) : gate_(gate) {
    if (gate_) gate_->reporting(true);
  }
  ~reporting_scope() {
    if (gate_) gate_->reporting(false);
  }

 private:
  const std::unique_ptr<body_gate_t>& gate_;
};

// The name the transport gives an accepted socket, known before its first chunk can be read; empty when the socket
// has no peer, which the transport's attach then refuses.
struct peer_name_of : boost::static_visitor<shared_text_t> {
  template <typename Socket>
  shared_text_t operator()(const boost::shared_ptr<Socket>& socket) const {
    if (!socket) return shared_text_t();
    boost::system::error_code error;
    const typename Socket::endpoint_type peer = socket->remote_endpoint(error);
    if (error) return shared_text_t();
    return shared_text_t(detail::to_string(peer));
  }
};

// Leaves the first size bytes in data and gives the rest; a request that straddles the cut is copied in two.
request_queue split_after(request_queue& data, std::uint64_t size) {
  request_queue head;
  while (!data.empty() && data.head()->const_buffer().size() <= size) {
    size -= data.head()->const_buffer().size();
    head.append(data.pop_front());
  }
  if (size != 0 && !data.empty()) {
    const request_queue straddling = data.pop_front();
    const boost::asio::const_buffer bytes = straddling.head()->const_buffer();
    const char* const begin = static_cast<const char*>(bytes.data());
    const std::size_t cut = static_cast<std::size_t>(size);
    head.append(request_queue::from_cloned_data(begin, cut, request_queue::callback_type()));
    request_queue tail =
        request_queue::from_cloned_data(begin + cut, bytes.size() - cut, request_queue::callback_type());
    tail.append(std::move(data));
    data = std::move(tail);
  }
  std::swap(head, data);
  return head;
}

// The stack below reads through the body budget's window: while the budget is spent, each read is small, so a link
// that must then wait holds little beyond it. The layer caps its framed reads too (cap_reads).
transformation_layer_options lower_options(const text_protocol_layer_options& options) {
  transformation_layer_options lower = options;
  if (!lower.read_window) lower.read_window = options.body_budget.get();
  return lower;
}

}  // namespace

boost::shared_ptr<text_protocol_layer> text_protocol_layer::create(boost::asio::io_context& io_service,
                                                                   const text_protocol_layer_options& options,
                                                                   const strand_ptr& strand) {
  const boost::shared_ptr<text_protocol_layer> layer =
      boost::make_shared<text_protocol_layer>(make_key(), io_service, options, strand);
  layer->lower_->set_events(boost::weak_ptr<transformation_layer_events>(layer));
  layer->cap_reads();
  return layer;
}

text_protocol_layer::text_protocol_layer(make_key, boost::asio::io_context& io_service,
                                         const text_protocol_layer_options& options, const strand_ptr& strand)
    : lower_(transformation_layer::create(io_service, lower_options(options), strand)),
      parser_(*this, options.sequence_numbers),
      sequence_numbers_(options.sequence_numbers),
      body_stall_ms_(watch_milliseconds(options.body_stall_time)),
      body_budget_(options.body_budget) {}

text_protocol_layer::~text_protocol_layer() = default;

body_gate_t& text_protocol_layer::gate() {
  if (!gate_) {
    body_gate_t::host_iface& host = *this;
    gate_ = std::make_unique<body_gate_t>(host, parser_, body_budget_, body_stall_ms_);
  }
  return *gate_;
}

void text_protocol_layer::set_events(const boost::weak_ptr<text_protocol_layer_events>& sink) {
  events_sink_ = sink;
}

void text_protocol_layer::connect(const std::string& addresses) {
  TRACE_FRAME();
  lower_->connect(addresses);
}

void text_protocol_layer::attach(stream_socket_variant socket) {
  TRACE_FRAME();
  // Before the transport arms its first read, so that the first "rcv" line already carries the name; the transport
  // goes by the same block.
  shared_text_t peer = boost::apply_visitor(peer_name_of(), socket);
  publish_name(peer);
  lower_->attach(std::move(socket), std::move(peer));
}

void text_protocol_layer::disconnect() {
  lower_->disconnect();
}

void text_protocol_layer::reset() {
  lower_->reset();
}

void text_protocol_layer::end_output() {
  request_queue none;
  if (held(held_output_t::op::end_output, none)) return;
  lower_->end_output();
}

std::string text_protocol_layer::name() const {
  return lower_->name();
}

text_protocol_layer::strand_ptr text_protocol_layer::strand() const {
  return lower_->strand();
}

void text_protocol_layer::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  lower_->transport()->set_idle_timeout(timeout);
}

boost::shared_ptr<native_link> text_protocol_layer::native_connection() const {
  return lower_->transport()->native_connection();
}

// Numbered and handed down in one step on the strand, so the wire order is the order of the numbers.
std::uint32_t text_protocol_layer::send(request_queue&& data) {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  if (stream_in_ && stream_in_->ending) {
    lower_->send(std::move(data));
    end_stream_in();
    return 0;
  }
  if (held(held_output_t::op::send, data)) return 0;
  const std::uint32_t n = output_raw_ ? 0 : number(data);
  lower_->send(std::move(data));
  return n;
}

void text_protocol_layer::send_raw(request_queue&& data) {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  if (held(held_output_t::op::send_raw, data)) return;
  output_raw_ = true;
  lower_->send(std::move(data));
}

std::uint32_t text_protocol_layer::send_and_disable_parser(request_queue&& data) {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  std::uint32_t n = 0;
  if (!raw_.exchange(true)) {
    ask_switch();
    log_raw_mode();
  }
  // The arriving side switches now; the output behind what streams in.
  if (stream_in_ && stream_in_->ending) {
    output_raw_ = true;
    lower_->send(std::move(data));
    end_stream_in();
    return 0;
  }
  if (held(held_output_t::op::send_and_disable_parser, data)) return 0;
  if (!output_raw_.exchange(true)) n = number(data);
  lower_->send(std::move(data));
  return n;
}

std::uint32_t text_protocol_layer::send_and_add_outcoming_filter(
    request_queue&& data, const transformation_layer::outcoming_filter_ptr& filter) {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  if (stream_in_ && stream_in_->ending) {
    lower_->send_and_add_outcoming_filter(std::move(data), filter);
    end_stream_in();
    return 0;
  }
  if (held(held_output_t::op::send_and_add_filter, data, filter)) return 0;
  const std::uint32_t n = output_raw_ ? 0 : number(data);
  lower_->send_and_add_outcoming_filter(std::move(data), filter);
  return n;
}

std::uint32_t text_protocol_layer::send_and_add_filters(request_queue&& data,
                                                        const transformation_layer::outcoming_filter_ptr& outgoing,
                                                        const transformation_layer::incoming_filter_ptr& incoming) {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  // Two counts of plain bytes would each claim the same bytes.
  if (switch_after_write())
    throw std::logic_error(std::string(log_name()) + ": an input switch while another waits for its command's write");
  // Before the send, which may write the command at once and tell of it from inside.
  if (!joining_) joining_ = std::make_unique<joining_t>();
  joining_->after_write = incoming;
  joining_->written_with = outgoing;
  return send_and_add_outcoming_filter(std::move(data), outgoing);
}

// Told before the write that carries the switching command's last byte starts, in the same handler as that write,
// which the socket takes at once as far as it has room: a byte counted here left the peer before it could read the
// command, so it is plain. Counted at the write's completion instead, a fast peer's first compressed bytes could be
// in the socket already. A byte that lands between the count and the write is taken as compressed though the peer
// sent it before it could read the command; that window is one system call wide, and a peer that sends in it without
// waiting for the answer breaks the switch whenever we count. When the socket takes the command only in part, the
// count is early: what the peer sends meanwhile it sends before reading the command, and is taken as compressed too.
void text_protocol_layer::on_outcoming_filter_joined(const transformation_layer::outcoming_filter_ptr& filter) {
  IO_ON_STRAND(*strand());
  joining_t* const awaited = switch_after_write();
  if (!awaited || awaited->plain_ahead || filter != awaited->written_with) return;
  // No incoming filter works yet, so what is kept below is counted in the socket's bytes. The parser's own bytes
  // belong to the command under way, behind which the filter joins anyway.
  awaited->plain_ahead = lower_->input_kept_size() + socket_unread().value_or(0);
  // Written from inside a parse of this link: the chunk's rest counts too, once the parse ends.
  if (parsing_ || *awaited->plain_ahead != 0) return;
  request_queue none;
  join_input_switch(none, request_queue(), boost::shared_ptr<text_protocol_layer_events>());
}

void text_protocol_layer::add_outcoming_filter(const transformation_layer::outcoming_filter_ptr& filter) {
  // Behind every command numbered before it, since both are ordered on the strand.
  IO_ON_STRAND(*strand());
  request_queue none;
  if (held(held_output_t::op::add_filter, none, filter)) return;
  lower_->add_outcoming_filter(filter);
}

std::uint32_t text_protocol_layer::open_stream(request_queue&& head) {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  // The first stream's rest would be framed inside the second.
  if (stream_in_) throw std::logic_error(std::string(log_name()) + ": a command streams in while another is under way");
  const std::uint32_t n = output_raw_ ? 0 : number(head);
  lower_->send(std::move(head));
  stream_in_ = std::make_unique<stream_in_t>();
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_stream_in(true);
  return n;
}

void text_protocol_layer::send_streamed(request_queue&& bytes) {
  IO_ON_STRAND(*strand());
  // Bytes behind the announced end would go out ahead of the end's own send.
  if (stream_in_ && stream_in_->ending)
    throw std::logic_error(std::string(log_name()) + ": bytes of a streamed command behind its end");
  lower_->send(std::move(bytes));
}

void text_protocol_layer::end_stream_with_next_send(bool last_framed) {
  IO_ON_STRAND(*strand());
  if (!stream_in_) return;
  if (stream_in_->ending)
    throw std::logic_error(std::string(log_name()) + ": the end of a streamed command announced twice");
  stream_in_->ending = true;
  stream_in_->last_framed = last_framed;
}

bool text_protocol_layer::held(held_output_t::op kind, request_queue& data,
                               const transformation_layer::outcoming_filter_ptr& filter) {
  if (!stream_in_) return false;
  if (stream_in_->held.hold(held_output_t::entry_t{kind, !output_raw_, std::move(data), filter}) &&
      !stream_in_->reading_held) {
    stream_in_->reading_held = true;
    lower_->pause_reading(transformation_layer::held_output);
  }
  return true;
}

void text_protocol_layer::end_stream_in() {
  const std::unique_ptr<stream_in_t> ended = std::move(stream_in_);
  if (ended->reading_held) lower_->resume_reading(transformation_layer::held_output);
  for (held_output_t::entry_t& entry : ended->held.take()) {
    switch (entry.kind) {
      case held_output_t::op::send:
        if (entry.framed && (output_raw_ || ended->last_framed)) {
          LOG_DEBUG3("[Layer/TextProto] %s: dropped <%s>, held behind the command that switched the link to raw",
                     log_name(), log_escaped(header_of(entry.data)).c_str());
          break;
        }
        send(std::move(entry.data));
        break;
      case held_output_t::op::send_raw:
        send_raw(std::move(entry.data));
        break;
      case held_output_t::op::send_and_disable_parser:
        send_and_disable_parser(std::move(entry.data));
        break;
      case held_output_t::op::send_and_add_filter:
        send_and_add_outcoming_filter(std::move(entry.data), entry.filter);
        break;
      case held_output_t::op::add_filter:
        add_outcoming_filter(entry.filter);
        break;
      case held_output_t::op::end_output:
        end_output();
        break;
    }
  }
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_stream_in(false);
}

void text_protocol_layer::window_reads(bool on) {
  streams_out_ = on;
  cap_reads();
}

void text_protocol_layer::cap_reads() {
  const bool full_size = !streams_out_ && (raw_ || (parser_.body_under_way() && !body_held()));
  lower_->transport()->cap_reads(full_size ? 0 : relay_read_window);
}

std::uint64_t text_protocol_layer::output_backlog() const {
  return lower_->output_backlog();
}

void text_protocol_layer::pause_reading(pause_reason reason) {
  lower_->pause_reading(reason);
  if (gate_) gate_->on_held_for_another_link(held_for_another_link());
}

void text_protocol_layer::resume_reading(pause_reason reason) {
  lower_->resume_reading(reason);
  if (gate_) gate_->on_held_for_another_link(held_for_another_link());
}

bool text_protocol_layer::held_for_another_link() const {
  return lower_->paused_for(transformation_layer::other_link_backlog | transformation_layer::relay_window);
}

void text_protocol_layer::hold_body(bool hold, const char* waits_for) {
  IO_ON_STRAND(*strand());
  if (!hold && !gate_) return;
  gate().hold_body(hold, waits_for);
  cap_reads();
}

void text_protocol_layer::add_incoming_filter(const transformation_layer::incoming_filter_ptr& filter) {
  IO_ON_STRAND(*strand());
  // A command under way was sent before the peer's switch: the filter joins behind it.
  if (!parsing_ && parser_.between_commands()) {
    lower_->add_incoming_filter(filter);
    return;
  }
  if (!joining_) joining_ = std::make_unique<joining_t>();
  joining_->behind_command.push_back(filter);
  ask_switch();
}

void text_protocol_layer::disable_parser() {
  IO_ON_STRAND(*strand());
  output_raw_ = true;
  disable_input_parser();
}

void text_protocol_layer::disable_input_parser() {
  IO_ON_STRAND(*strand());
  if (raw_.exchange(true)) return;
  ask_switch();
  log_raw_mode();
}

void text_protocol_layer::discard_body() {
  if (!parser_.body_under_way() || parser_.body_writer()) return;
  set_custom_writer(boost::make_shared<discarding_body_writer_t>());
}

void text_protocol_layer::set_custom_writer(const boost::shared_ptr<writer_iface>& writer) {
  parser_.set_custom_writer(writer);
}

std::uint32_t text_protocol_layer::number(request_queue& data) {
  std::uint32_t n = 0;
  if (sequence_numbers_) {
    n = outgoing_++;
    // Once per command sent: formatted by hand, as a printf-style call costs more than the rest of the relay.
    char prefix[std::numeric_limits<std::uint32_t>::digits10 + 2];
    char* const end = std::to_chars(prefix, prefix + sizeof prefix - 1, n).ptr;
    *end = ' ';
    data.prepend(request_queue::from_cloned_data(prefix, static_cast<std::size_t>(end + 1 - prefix),
                                                 request_queue::callback_type()));
  }
  LOG_TRACE3("[Layer/TextProto] %s: snd <%s>", log_name(), log_escaped(header_of(data)).c_str());
  return n;
}

void text_protocol_layer::ask_switch() {
  // Outside a parse the switch applies from the next arriving chunk on, unless a command has begun to arrive: its
  // bytes so far are in the parser, which finishes it first.
  if (!parsing_ && parser_.between_commands()) {
    cap_reads();
    return;
  }
  switch_pending_ = true;
  parser_.pause();
}

void text_protocol_layer::log_raw_mode() const {
  LOG_TRACE3("[Layer/TextProto] %s: Protocol parser disabled, switch to raw mode", log_name());
}

void text_protocol_layer::publish_name(shared_text_t name) {
  names_.add(std::move(name));
}

void text_protocol_layer::on_data_arrived(request_queue& data) {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  // Once per chunk, not per command; without a sink the chunk is still parsed, so the framing stays in step.
  const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock();
  const joining_t* const awaited = switch_after_write();
  if (awaited && awaited->plain_ahead) return take_plain_bytes(data, sink);
  const bool switch_unwritten = awaited != nullptr;
  if (!take_chunk(data, sink) || !switch_unwritten) return;
  joining_t* const written = switch_after_write();
  if (!written || !written->plain_ahead) return;
  // The switching command was written while the chunk was parsed: what the chunk leaves arrived before it too.
  *written->plain_ahead += data.size();
  if (*written->plain_ahead == 0) join_input_switch(data, request_queue(), sink);
}

void text_protocol_layer::take_plain_bytes(request_queue& data,
                                           const boost::shared_ptr<text_protocol_layer_events>& sink) {
  request_queue behind = split_after(data, *switch_after_write()->plain_ahead);
  const std::uint64_t size = data.size();
  if (!take_chunk(data, sink)) return;
  // Only a new connection drops the switch, and it never comes from inside a parse; checked all the same.
  joining_t* const awaited = switch_after_write();
  if (!awaited) return data.append(std::move(behind));
  std::uint64_t& plain = *awaited->plain_ahead;
  plain -= size - data.size();
  // The link paused before its plain bytes were parsed: they come up again first, and then what came behind them.
  if (!data.empty() || plain != 0) return data.append(std::move(behind));
  join_input_switch(data, std::move(behind), sink);
}

void text_protocol_layer::release_joining() {
  if (joining_ && joining_->behind_command.empty() && !joining_->after_write) joining_.reset();
}

void text_protocol_layer::join_input_switch(request_queue& data, request_queue&& behind,
                                            const boost::shared_ptr<text_protocol_layer_events>& sink) {
  const transformation_layer::incoming_filter_ptr filter = std::move(joining_->after_write);
  joining_->after_write.reset();
  joining_->written_with.reset();
  joining_->plain_ahead.reset();
  release_joining();
  // Between commands at once; else behind the command under way, which the peer sent plain to its end.
  add_incoming_filter(filter);
  data = std::move(behind);
  // Handed back below, the bytes go through the filter that has just joined; while it waits for the command's end,
  // the parser takes them first.
  if (switch_pending_ && !data.empty()) take_chunk(data, sink);
}

bool text_protocol_layer::take_chunk(request_queue& data, const boost::shared_ptr<text_protocol_layer_events>& sink) {
  // A switch that waits for the end of a command still lets the parser finish that command.
  if (raw_ && !switch_pending_) {
    if (sink) sink->on_raw_data(data);
    // Whatever the sink left is not for the layer below, which keeps what is left while the link is paused.
    data.clear();
    return true;
  }
  request_queue rest;
  text_protocol_parser::outcome result;
  {
    parsing_scope scope(parsing_, chunk_sink_, sink.get());
    result = parser_.parse(data, rest);
  }
  // Before a body is under way no gate is needed; the first one makes it.
  if (gate_ || parser_.body_under_way()) gate().after_parse();
  cap_reads();
  switch (result) {
    case text_protocol_parser::outcome::done:
      return true;
    case text_protocol_parser::outcome::failed:
      // The parser has reported the violation; the rest of the chunk cannot be framed any more.
      data.clear();
      disconnect();
      return false;
    case text_protocol_parser::outcome::paused:
      // A parse that stops for a body it may not read yet is no boundary, whatever switch waits for one.
      if (switch_pending_ && parser_.between_commands()) {
        take_switch(data, rest, sink);
        return true;
      }
      // The link paused under a command: the rest goes back below as bytes, to be parsed once it resumes.
      data.append(std::move(rest));
      return true;
  }
  return true;
}

void text_protocol_layer::take_switch(request_queue& data, request_queue& rest,
                                      const boost::shared_ptr<text_protocol_layer_events>& sink) {
  switch_pending_ = false;
  cap_reads();
  if (joining_ && !joining_->behind_command.empty()) {
    std::vector<transformation_layer::incoming_filter_ptr> joining;
    joining.swap(joining_->behind_command);
    release_joining();
    for (const transformation_layer::incoming_filter_ptr& filter : joining) lower_->add_incoming_filter(filter);
  }
  if (raw_) {
    if (!rest.empty() && sink) sink->on_raw_data(rest);
    return;
  }
  // Handed back below, which runs it through the filters that have just joined.
  data.append(std::move(rest));
}

std::optional<std::uint64_t> text_protocol_layer::socket_unread() const {
  const boost::shared_ptr<native_link> link = native_connection();
  int unread = 0;
  if (!link || ::ioctl(link->native_handle(), FIONREAD, &unread) != 0 || unread < 0) return std::nullopt;
  return static_cast<std::uint64_t>(unread);
}

void text_protocol_layer::hold_for_budget(bool hold) {
  if (hold)
    lower_->pause_reading(transformation_layer::body_budget);
  else
    lower_->resume_reading(transformation_layer::body_budget);
}

void text_protocol_layer::on_reading_paused(bool paused) {
  IO_ON_STRAND(*strand());
  if (gate_) gate_->on_reading_paused(paused);
}

// A framing violation of the link, as the parser's own: the link ends with its body. The gate lets go of the link
// only once it is going, so what it held back below (a held body's bytes) goes with the connection, never parsed.
void text_protocol_layer::fail_body(const std::string& text) {
  // A link whose connection has gone already ended with its own line; a watch that fires before the end reaches the
  // gate has nothing left to judge.
  if (lower_->transport()->connection_gone()) return;
  parser_.reset();
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_violation(text.c_str());
  disconnect();
  if (gate_) gate_->reset();
}

void text_protocol_layer::on_connected(const boost::system::error_code& code) {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  // The transport arms its first read before this event, on this strand, so no "rcv" line comes ahead of the name.
  if (!code) {
    publish_name(lower_->shared_name());
    // Commands sent before the connection was up were dropped unsent: the link's numbering starts here.
    outgoing_ = 0;
  }
  parser_.reset();
  if (gate_) gate_->reset();
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_connected(code);
}

void text_protocol_layer::on_disconnected() {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  outgoing_ = 0;
  parser_.restart();
  // The body it held is gone with the connection, and its place in line; a new one starts unpaused.
  if (gate_) gate_->reset();
  // What waited behind a command streaming in goes with the connection.
  stream_in_.reset();
  window_reads(false);
  switch_pending_ = false;
  joining_.reset();
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_disconnected();
}

void text_protocol_layer::on_output_backlog(bool over) {
  IO_ON_STRAND(*strand());
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_output_backlog(over);
}

void text_protocol_layer::on_input_ended() {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_input_ended();
}

void text_protocol_layer::on_input_end_seen() {
  IO_ON_STRAND(*strand());
  // A body that waits for the budget keeps its place: once admitted it is read from what the link holds.
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_input_end_seen();
}

void text_protocol_layer::on_output_ended() {
  IO_ON_STRAND(*strand());
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_output_ended();
}

void text_protocol_layer::on_error(const char* what) {
  IO_ON_STRAND(*strand());
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_violation(what);
}

// The parser reports only from inside parse, where chunk_sink_ holds the sink locked for the chunk.
void text_protocol_layer::on_command_header(std::uint32_t seq, const std::string& name,
                                            const boost::optional<std::uint64_t>& body_size,
                                            const params_range& params) {
  if (chunk_sink_) chunk_sink_->on_command_header(seq, name, body_size, params);
}

void text_protocol_layer::on_body_progress(std::uint64_t body_length, std::uint64_t received) {
  if (chunk_sink_) chunk_sink_->on_body_progress(body_length, received);
}

void text_protocol_layer::on_command(std::uint32_t seq, const std::string& name,
                                     const boost::optional<std::uint64_t>& body_size, const params_range& params,
                                     std::vector<char>& body) {
  // The body under way has ended, whatever leaves the sink; a next one is gated and watched on its own.
  const reporting_scope reporting(gate_);
  if (chunk_sink_) chunk_sink_->on_command(seq, name, body_size, params, body);
  // Commands relayed to a peer that reads nothing cost more than their bytes: once the output mark (or anything
  // else) pauses the link, the rest of the chunk stays unparsed bytes until it resumes.
  if (lower_->reading_paused()) parser_.pause();
}

void text_protocol_layer::on_violation(const char* text) {
  if (chunk_sink_) chunk_sink_->on_violation(text);
}

}  // namespace proto
}  // namespace io
