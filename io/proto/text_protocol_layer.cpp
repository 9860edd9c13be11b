#include "io/proto/text_protocol_layer.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>
#include <utility>

#include "io/detail/ip.h"
#include "io/detail/ipx.h"
#include "io/detail/netbios.h"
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

}  // namespace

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
    : lower_(transformation_layer::create(io_service, options, strand)),
      parser_(*this, options.sequence_numbers, options.body_budget),
      sequence_numbers_(options.sequence_numbers) {}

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

void text_protocol_layer::end_output() {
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

template <typename Work>
void text_protocol_layer::on_strand(Work&& work) {
  run_on_strand(*strand(), *this, std::forward<Work>(work));
}

// From another thread each send is posted whole, and numbered on the strand; only a send on the strand learns its
// number.
std::uint32_t text_protocol_layer::send(request_queue&& data) {
  TRACE_FRAME();
  if (!strand()->running_in_this_thread()) {
    on_strand([data = std::move(data)](text_protocol_layer& layer) mutable { layer.send(std::move(data)); });
    return 0;
  }
  const std::uint32_t n = output_raw_ ? 0 : number(data);
  lower_->send(std::move(data));
  return n;
}

void text_protocol_layer::send_raw(request_queue&& data) {
  TRACE_FRAME();
  on_strand([data = std::move(data)](text_protocol_layer& layer) mutable {
    layer.output_raw_ = true;
    layer.lower_->send(std::move(data));
  });
}

std::uint32_t text_protocol_layer::send_and_disable_parser(request_queue&& data) {
  TRACE_FRAME();
  if (!strand()->running_in_this_thread()) {
    on_strand([data = std::move(data)](text_protocol_layer& layer) mutable {
      layer.send_and_disable_parser(std::move(data));
    });
    return 0;
  }
  std::uint32_t n = 0;
  if (!raw_.exchange(true)) {
    ask_switch();
    log_raw_mode();
  }
  if (!output_raw_.exchange(true)) n = number(data);
  lower_->send(std::move(data));
  return n;
}

std::uint32_t text_protocol_layer::send_and_add_outcoming_filter(
    request_queue&& data, const transformation_layer::outcoming_filter_ptr& filter) {
  TRACE_FRAME();
  if (!strand()->running_in_this_thread()) {
    on_strand([data = std::move(data), filter](text_protocol_layer& layer) mutable {
      layer.send_and_add_outcoming_filter(std::move(data), filter);
    });
    return 0;
  }
  const std::uint32_t n = output_raw_ ? 0 : number(data);
  lower_->send_and_add_outcoming_filter(std::move(data), filter);
  return n;
}

void text_protocol_layer::add_outcoming_filter(const transformation_layer::outcoming_filter_ptr& filter) {
  // Behind every command numbered before it, since both are ordered on the strand.
  on_strand([filter](text_protocol_layer& layer) { layer.lower_->add_outcoming_filter(filter); });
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
  on_strand([filter](text_protocol_layer& layer) {
    if (!layer.parsing_) {
      layer.lower_->add_incoming_filter(filter);
      return;
    }
    if (!layer.joining_filters_)
      layer.joining_filters_ = std::make_unique<std::vector<transformation_layer::incoming_filter_ptr>>();
    layer.joining_filters_->push_back(filter);
    layer.ask_switch();
  });
}

void text_protocol_layer::disable_parser() {
  on_strand([](text_protocol_layer& layer) {
    layer.output_raw_ = true;
    layer.disable_input_parser();
  });
}

void text_protocol_layer::disable_input_parser() {
  on_strand([](text_protocol_layer& layer) {
    if (layer.raw_.exchange(true)) return;
    layer.ask_switch();
    layer.log_raw_mode();
  });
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
  // Once per chunk, not per command; without a sink the chunk is still parsed, so the framing stays in step.
  const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock();
  // A switch that waits for the end of a command still lets the parser finish that command.
  if (raw_ && !switch_pending_) {
    if (sink) sink->on_raw_data(data);
    return;
  }
  request_queue rest;
  text_protocol_parser::outcome result;
  {
    parsing_scope scope(parsing_, chunk_sink_, sink.get());
    result = parser_.parse(data, rest);
  }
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
      take_switch(data, rest, sink);
      return;
  }
}

void text_protocol_layer::take_switch(request_queue& data, request_queue& rest,
                                      const boost::shared_ptr<text_protocol_layer_events>& sink) {
  switch_pending_ = false;
  if (const std::unique_ptr<std::vector<transformation_layer::incoming_filter_ptr>> joining =
          std::move(joining_filters_)) {
    for (const transformation_layer::incoming_filter_ptr& filter : *joining) lower_->add_incoming_filter(filter);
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
  if (!budget) return;
  if (parser_.held_body_bytes() == 0 || budget->admit(&parser_, weak_from_this())) {
    leave_budget_pause();
    return;
  }
  if (budget_paused_) return;
  budget_paused_ = true;
  lower_->pause_reading(transformation_layer::body_budget);
}

void text_protocol_layer::leave_budget_pause() {
  if (!budget_paused_) return;
  budget_paused_ = false;
  lower_->resume_reading(transformation_layer::body_budget);
}

void text_protocol_layer::on_budget_free() {
  on_strand([](text_protocol_layer& layer) {
    if (layer.budget_paused_) layer.check_budget();
  });
}

void text_protocol_layer::on_connected(const boost::system::error_code& code) {
  TRACE_FRAME();
  // The transport arms its first read before this event, on this strand, so no "rcv" line comes ahead of the name.
  if (!code) {
    publish_name(lower_->shared_name());
    // Commands sent before the connection was up were dropped unsent: the link's numbering starts here.
    outgoing_ = 0;
  }
  parser_.reset();
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_connected(code);
}

void text_protocol_layer::on_disconnected() {
  TRACE_FRAME();
  outgoing_ = 0;
  parser_.restart();
  // The body it held is gone with the connection; a new one starts unpaused.
  leave_budget_pause();
  switch_pending_ = false;
  joining_filters_.reset();
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_disconnected();
}

void text_protocol_layer::on_output_backlog(bool over) {
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_output_backlog(over);
}

void text_protocol_layer::on_input_ended() {
  TRACE_FRAME();
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_input_ended();
}

void text_protocol_layer::on_input_end_seen() {
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_input_end_seen();
}

void text_protocol_layer::on_output_ended() {
  if (const boost::shared_ptr<text_protocol_layer_events> sink = events_sink_.lock()) sink->on_output_ended();
}

void text_protocol_layer::on_error(const char* what) {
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
  if (chunk_sink_) chunk_sink_->on_command(seq, name, body_size, params, body);
}

void text_protocol_layer::on_violation(const char* text) {
  if (chunk_sink_) chunk_sink_->on_violation(text);
}

}  // namespace proto
}  // namespace io
