#include "io/proto/text_protocol_layer.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "io/detail/ip.h"
#include "io/detail/ipx.h"
#include "io/detail/loop_timers.h"
#include "io/detail/netbios.h"
#include "io/detail/weak_binder.h"
#include "io/progress_clock.h"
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

// The stack below reads through the layer's window (read_window): while the budget is spent, or a body streams
// out, each read is small, so a link that must then wait holds little beyond it.
transformation_layer_options lower_options(const text_protocol_layer_options& options,
                                           const read_window_iface* window) {
  transformation_layer_options lower = options;
  if (!lower.read_window) lower.read_window = window;
  return lower;
}

std::string duration_text(std::uint32_t ms) {
  return ms % 1000 == 0 ? string_printf("%u s", ms / 1000) : string_printf("%u ms", ms);
}

typedef std::chrono::steady_clock watch_clock;

}  // namespace

// The times of one body under way. The stall is a progress clock, held while the link is held back: only silence
// while the link may be read counts. The turn and the min pace are counted in spans (a turn time, the min pace time),
// each from the bytes the body held at its start. One timer serves all three.
struct text_protocol_layer::body_watch_t {
  body_watch_t(boost::asio::io_context& loop, std::uint32_t stall_ms, watch_clock::time_point now)
      : timer(loop), pace_from(now) {
    if (stall_ms != 0) stall.emplace(std::chrono::milliseconds(stall_ms));
  }

  steady_timer_t timer;
  std::optional<progress_clock> stall;
  watch_clock::time_point turn_from;
  std::uint64_t turn_bytes = 0;
  watch_clock::time_point pace_from;
  std::uint64_t pace_bytes = 0;
  // When the wait in flight ends; a later due time leaves it, and the wait looks again.
  watch_clock::time_point armed_for;
  bool has_turn = false;
  bool armed = false;
};

struct text_protocol_layer::rare_t {
  std::optional<body_watch_t> body_watch;
  std::vector<transformation_layer::incoming_filter_ptr> joining_filters;
};

text_protocol_layer::rare_t& text_protocol_layer::made_rare() {
  if (!rare_) rare_ = std::make_unique<rare_t>();
  return *rare_;
}

void text_protocol_layer::release_rare() {
  if (rare_ && !rare_->body_watch && rare_->joining_filters.empty()) rare_.reset();
}

text_protocol_layer::body_watch_t* text_protocol_layer::body_watch() const {
  return rare_ && rare_->body_watch ? &*rare_->body_watch : nullptr;
}

boost::shared_ptr<text_protocol_layer> text_protocol_layer::create(boost::asio::io_context& io_service,
                                                                   const text_protocol_layer_options& options,
                                                                   const strand_ptr& strand) {
  const boost::shared_ptr<text_protocol_layer> layer =
      boost::make_shared<text_protocol_layer>(make_key(), io_service, options, strand);
  layer->lower_->set_events(boost::weak_ptr<transformation_layer_events>(layer));
  return layer;
}

text_protocol_layer::text_protocol_layer(make_key, boost::asio::io_context& io_service,
                                         const text_protocol_layer_options& options, const strand_ptr& strand)
    : lower_(transformation_layer::create(io_service, lower_options(options, this), strand)),
      parser_(*this, options.sequence_numbers, options.body_budget),
      sequence_numbers_(options.sequence_numbers),
      body_stall_ms_(watch_milliseconds(options.body_stall_time)),
      body_min_pace_ms_(watch_milliseconds(options.body_min_pace_time)),
      body_min_pace_bytes_(static_cast<std::uint32_t>(
          std::min<std::uint64_t>(options.body_min_pace_bytes, std::numeric_limits<std::uint32_t>::max()))) {}

text_protocol_layer::~text_protocol_layer() = default;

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
  const std::uint32_t n = output_raw_ ? 0 : number(head);
  lower_->send(std::move(head));
  stream_in_ = std::make_unique<stream_in_t>();
  return n;
}

void text_protocol_layer::send_streamed(request_queue&& bytes) {
  IO_ON_STRAND(*strand());
  lower_->send(std::move(bytes));
}

void text_protocol_layer::end_stream_with_next_send(bool last_framed) {
  IO_ON_STRAND(*strand());
  if (!stream_in_) return;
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
}

std::size_t text_protocol_layer::read_window() const {
  const body_budget_t* const budget = parser_.budget();
  const std::size_t window = budget ? budget->read_window() : std::numeric_limits<std::size_t>::max();
  return reads_windowed_ ? std::min(window, relay_read_window) : window;
}

std::uint64_t text_protocol_layer::output_backlog() const {
  return lower_->output_backlog();
}

void text_protocol_layer::pause_reading(pause_reason reason) {
  lower_->pause_reading(reason);
}

void text_protocol_layer::resume_reading(pause_reason reason) {
  lower_->resume_reading(reason);
}

void text_protocol_layer::add_incoming_filter(const transformation_layer::incoming_filter_ptr& filter) {
  IO_ON_STRAND(*strand());
  if (!parsing_) {
    lower_->add_incoming_filter(filter);
    return;
  }
  made_rare().joining_filters.push_back(filter);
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

void text_protocol_layer::set_custom_writer(const boost::shared_ptr<writer_iface>& writer) {
  parser_.set_custom_writer(writer);
}

std::uint32_t text_protocol_layer::number(request_queue& data) {
  std::uint32_t n = 0;
  if (sequence_numbers_) {
    n = outgoing_++;
    const std::string prefix = string_printf("%u ", n);
    data.prepend(request_queue::from_cloned_data(prefix.data(), prefix.size(), request_queue::callback_type()));
  }
  LOG_TRACE3("[Layer/TextProto] %s: snd <%s>", log_name(), log_escaped(header_of(data)).c_str());
  return n;
}

void text_protocol_layer::ask_switch() {
  // Outside a parse the switch applies from the next arriving chunk on, unless a command has begun to arrive: its
  // bytes so far are in the parser, which finishes it first.
  if (!parsing_ && parser_.between_commands()) return;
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
  // A switch that waits for the end of a command still lets the parser finish that command.
  if (raw_ && !switch_pending_) {
    if (sink) sink->on_raw_data(data);
    // Whatever the sink left is not for the layer below, which keeps what is left while the link is paused.
    data.clear();
    return;
  }
  request_queue rest;
  text_protocol_parser::outcome result;
  {
    parsing_scope scope(parsing_, chunk_sink_, sink.get());
    result = parser_.parse(data, rest);
  }
  watch_body();
  check_budget();
  switch (result) {
    case text_protocol_parser::outcome::done:
      return;
    case text_protocol_parser::outcome::failed:
      // The parser has reported the violation; the rest of the chunk cannot be framed any more.
      data.clear();
      disconnect();
      return;
    case text_protocol_parser::outcome::paused:
      if (switch_pending_) return take_switch(data, rest, sink);
      // The link paused under a command: the rest goes back below as bytes, to be parsed once it resumes.
      data.append(std::move(rest));
      return;
  }
}

void text_protocol_layer::take_switch(request_queue& data, request_queue& rest,
                                      const boost::shared_ptr<text_protocol_layer_events>& sink) {
  switch_pending_ = false;
  if (rare_ && !rare_->joining_filters.empty()) {
    std::vector<transformation_layer::incoming_filter_ptr> joining;
    joining.swap(rare_->joining_filters);
    release_rare();
    for (const transformation_layer::incoming_filter_ptr& filter : joining) lower_->add_incoming_filter(filter);
  }
  if (raw_) {
    if (!rest.empty() && sink) sink->on_raw_data(rest);
    return;
  }
  // Handed back below, which runs it through the filters that have just joined.
  data.append(std::move(rest));
}

void text_protocol_layer::check_budget() {
  body_budget_t* const budget = parser_.budget();
  // An abandoned body's rest is in the socket: reading it would frame body bytes as commands.
  if (!budget || body_abandoned_) return;
  const body_charge_t* const body = parser_.body_charge();
  // A body whose bytes are all in gave its turn up with its last byte; only its "\r\n" is read, within the window.
  if (!body || body->empty() || parser_.body_bytes_left() == 0) {
    if (body_watch_t* const watch = body_watch()) watch->has_turn = false;
    return leave_budget_pause();
  }
  switch (budget->admit(*body, weak_from_this())) {
    case body_budget_t::admission::room:
      return leave_budget_pause();
    case body_budget_t::admission::turn:
      if (body_watch_t* const watch = body_watch(); watch && !watch->has_turn) {
        watch->has_turn = true;
        watch->turn_from = watch_clock::now();
        watch->turn_bytes = body->bytes();
        arm_body_watch();
        if (budget_paused_) return pass_turn_if_idle();
      }
      return leave_budget_pause();
    case body_budget_t::admission::wait:
      return enter_budget_pause();
  }
}

void text_protocol_layer::pass_turn_if_idle() {
  // Input kept above the socket, or held in a filter, may be all the body needs: only a plain link can tell.
  if (lower_->filtered() || lower_->input_kept()) return leave_budget_pause();
  const std::optional<std::uint64_t> unread = socket_unread();
  const body_charge_t* const body = parser_.body_charge();
  body_budget_t* const budget = parser_.budget();
  // A sender that kept sending while it waited has filled its socket; one that holds less than a useful turn's bytes
  // (and less than a read's window, and than its body's rest) has been dripping, or has stopped.
  const std::uint64_t useful =
      std::min({budget->useful_bytes_per_turn(), std::uint64_t(body_budget_t::spent_read_window),
                parser_.body_bytes_left() + 2});
  if (unread && *unread < useful && body && budget->pass_turn(*body, weak_from_this(), /*only_to_fresh=*/true)) {
    body_watch()->has_turn = false;
    return;
  }
  leave_budget_pause();
}

std::optional<std::uint64_t> text_protocol_layer::socket_unread() const {
  const boost::shared_ptr<native_link> link = native_connection();
  int unread = 0;
  if (!link || ::ioctl(link->native_handle(), FIONREAD, &unread) != 0 || unread < 0) return std::nullopt;
  return static_cast<std::uint64_t>(unread);
}

void text_protocol_layer::abandon_unfinishable_body() {
  if (!parser_.body_under_way()) return;
  // Compressed input, or bytes kept above the socket, may well finish the body: no count of the socket's bytes can
  // tell, and a body is never dropped on a guess. It keeps its place, and its turn reads what the link holds.
  if (lower_->filtered() || lower_->input_kept()) return;
  const std::optional<std::uint64_t> unread = socket_unread();
  // The body and its "\r\n" need more than the peer left behind: nothing of it can ever be relayed.
  if (!unread || *unread >= parser_.body_bytes_left() + 2) return;
  LOG_DEBUG3("[Layer/TextProto] %s: Peer ended inside the body of %s while it waited for the budget; its bytes go back",
             log_name(), log_escaped(parser_.command_name()).c_str());
  body_abandoned_ = true;
  parser_.reset();
  drop_body_watch();
}

void text_protocol_layer::enter_budget_pause() {
  if (budget_paused_) return;
  budget_paused_ = true;
  lower_->pause_reading(transformation_layer::body_budget);
}

void text_protocol_layer::leave_budget_pause() {
  if (!budget_paused_) return;
  budget_paused_ = false;
  lower_->resume_reading(transformation_layer::body_budget);
}

// Always posted: the budget tells from wherever a body's charge goes, a write completion of this strand included.
void text_protocol_layer::on_budget_free() {
  boost::asio::post(*strand(), [weak = weak_from_this()] {
    const boost::shared_ptr<text_protocol_layer> layer = weak.lock();
    if (layer && layer->budget_paused_) layer->check_budget();
  });
}

void text_protocol_layer::watch_body() {
  if (!parser_.body_under_way()) return drop_body_watch();
  if (body_watch_t* const watch = body_watch()) {
    // Only the clock: the look in flight sees it.
    if (watch->stall) watch->stall->progressed();
    return;
  }
  const watch_clock::time_point now = watch_clock::now();
  body_watch_t& watch = made_rare().body_watch.emplace(strand()->get_inner_executor().context(), body_stall_ms_, now);
  if (!watch.stall) return arm_body_watch();
  if (lower_->reading_paused()) watch.stall->hold();
  arm_body_watch(now + watch.stall->step());
}

void text_protocol_layer::drop_body_watch() {
  // The timer's wait ends as aborted with it.
  if (!rare_) return;
  rare_->body_watch.reset();
  release_rare();
}

void text_protocol_layer::arm_body_watch(watch_clock::time_point due) {
  body_watch_t& watch = *body_watch();
  body_budget_t* const budget = parser_.budget();
  if (watch.has_turn && budget) due = std::min(due, watch.turn_from + budget->turn_time());
  // The min pace runs while the link is held back too: a body that waits in line holds its bytes all the same.
  if (budget && body_min_pace_ms_ != 0)
    due = std::min(due, watch.pace_from + std::chrono::milliseconds(body_min_pace_ms_));
  if (due == watch_clock::time_point::max()) return;
  if (watch.armed && watch.armed_for <= due) return;
  watch.armed = true;
  watch.armed_for = due;
  watch.timer.expires_at(due);
  watch.timer.async_wait(boost::asio::bind_executor(
      *strand(), detail::make_weak_binder(&text_protocol_layer::on_body_watch, weak_from_this())));
}

void text_protocol_layer::on_body_watch(const boost::system::error_code& error) {
  IO_ON_STRAND(*strand());
  // A re-arm, or the body's end, cancelled the wait; one that ended just before a re-arm only looks again.
  body_watch_t* const current = body_watch();
  if (error == boost::asio::error::operation_aborted || !current) return;
  body_watch_t& watch = *current;
  watch.armed = false;
  const watch_clock::time_point now = watch_clock::now();
  body_budget_t* const budget = parser_.budget();
  const body_charge_t* const body = parser_.body_charge();
  const bool charged = budget && body && !body->empty();
  if (watch.has_turn && charged && now >= watch.turn_from + budget->turn_time()) {
    if (body->bytes() - watch.turn_bytes < budget->useful_bytes_per_turn() &&
        budget->pass_turn(*body, weak_from_this())) {
      watch.has_turn = false;
      enter_budget_pause();
    } else {
      // Useful, or nobody else could use the turn: the next span starts.
      watch.turn_from = now;
      watch.turn_bytes = body->bytes();
    }
  }
  if (charged && body_min_pace_ms_ != 0 && now >= watch.pace_from + std::chrono::milliseconds(body_min_pace_ms_) &&
      !check_min_pace(*budget, *body))
    return;
  if (!watch.stall) return arm_body_watch();
  const std::optional<watch_clock::duration> next = watch.stall->look(false);
  if (!next)
    return fail_body("command " + log_escaped(parser_.command_name()) + " body received no byte for " +
                     duration_text(body_stall_ms_));
  arm_body_watch(now + *next);
}

bool text_protocol_layer::check_min_pace(body_budget_t& budget, const body_charge_t& body) {
  body_watch_t& watch = *body_watch();
  const bool slow = body.bytes() - watch.pace_bytes < body_min_pace_bytes_;
  watch.pace_from = watch_clock::now();
  watch.pace_bytes = body.bytes();
  // Held back for output, its own or the other link's, the body could not have kept any pace.
  if (!slow || lower_->paused_beyond(transformation_layer::body_budget) || !budget.others_wait(body)) return true;
  fail_body("command " + log_escaped(parser_.command_name()) + " body received less than " +
            std::to_string(body_min_pace_bytes_) + " bytes in " + duration_text(body_min_pace_ms_) +
            " while other bodies waited for the budget");
  return false;
}

void text_protocol_layer::on_reading_paused(bool paused) {
  IO_ON_STRAND(*strand());
  // The clock's looks go on while it is held: nothing to arm.
  body_watch_t* const current = body_watch();
  if (!current || !current->stall) return;
  if (paused)
    current->stall->hold();
  else
    current->stall->release();
}

// A framing violation of the link, as the parser's own: the link ends with its body.
void text_protocol_layer::fail_body(const std::string& text) {
  drop_body_watch();
  parser_.reset();
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_violation(text.c_str());
  disconnect();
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
  drop_body_watch();
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_connected(code);
}

void text_protocol_layer::on_disconnected() {
  TRACE_FRAME();
  IO_ON_STRAND(*strand());
  outgoing_ = 0;
  parser_.restart();
  drop_body_watch();
  // What waited behind a command streaming in goes with the connection.
  stream_in_.reset();
  reads_windowed_ = false;
  // The body it held is gone with the connection; a new one starts unpaused.
  body_abandoned_ = false;
  leave_budget_pause();
  switch_pending_ = false;
  if (rare_) {
    rare_->joining_filters.clear();
    release_rare();
  }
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
  if (budget_paused_) abandon_unfinishable_body();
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
  // The body under way has ended; a next one gets a watch of its own.
  drop_body_watch();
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
