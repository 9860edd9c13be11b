#include "io/proto/text_protocol_layer.h"

#include <boost/thread/lock_guard.hpp>

#include "io/discovery/discovery_layer.h"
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

// Marks the thread that parses, for as long as it parses, whatever leaves the parser.
class parsing_scope : boost::noncopyable {
 public:
  explicit parsing_scope(std::atomic<std::thread::id>& at) : at_(at) { at_ = std::this_thread::get_id(); }
  ~parsing_scope() { at_ = std::thread::id(); }

 private:
  std::atomic<std::thread::id>& at_;
};

}  // namespace

boost::shared_ptr<text_protocol_layer> text_protocol_layer::create(boost::asio::io_service& io_service,
                                                                   const text_protocol_layer_options& options) {
  boost::shared_ptr<text_protocol_layer> layer(new text_protocol_layer(io_service, options));
  layer->lower_->set_events(boost::weak_ptr<transformation_layer_events>(layer));
  return layer;
}

text_protocol_layer::text_protocol_layer(boost::asio::io_service& io_service,
                                         const text_protocol_layer_options& options)
    : options_(options),
      lower_(transformation_layer::create(io_service, options)),
      parser_(*this, options.sequence_numbers) {}

text_protocol_layer::~text_protocol_layer() = default;

void text_protocol_layer::connect(const std::string& addresses) {
  TRACE_FRAME();
  lower_->lower()->connect(addresses);
}

void text_protocol_layer::attach(const stream_socket_variant& socket) {
  TRACE_FRAME();
  lower_->lower()->attach(socket);
}

void text_protocol_layer::disconnect() {
  lower_->disconnect();
}

std::string text_protocol_layer::name() const {
  return lower_->name();
}

text_protocol_layer::strand_ptr text_protocol_layer::strand() const {
  return lower_->strand();
}

void text_protocol_layer::set_idle_timeout(const boost::posix_time::time_duration& timeout) {
  lower_->lower()->transport()->set_idle_timeout(timeout);
}

std::uint32_t text_protocol_layer::send(request_queue data) {
  TRACE_FRAME();
  boost::lock_guard<boost::recursive_mutex> lock(send_mutex_);
  if (raw_) {
    lower_->send(data);
    return 0;
  }
  const std::uint32_t n = number(data);
  lower_->send(data);
  return n;
}

std::uint32_t text_protocol_layer::send_and_disable_parser(request_queue data) {
  TRACE_FRAME();
  boost::lock_guard<boost::recursive_mutex> lock(send_mutex_);
  if (raw_.exchange(true)) {
    lower_->send(data);
    return 0;
  }
  ask_switch();
  const std::uint32_t n = number(data);
  log_raw_mode();
  lower_->send(data);
  return n;
}

std::uint32_t text_protocol_layer::send_and_add_outcoming_filter(
    request_queue data, const transformation_layer::outcoming_filter_ptr& filter) {
  TRACE_FRAME();
  boost::lock_guard<boost::recursive_mutex> lock(send_mutex_);
  const std::uint32_t n = raw_ ? 0 : number(data);
  lower_->send_and_add_outcoming_filter(data, filter);
  return n;
}

void text_protocol_layer::add_outcoming_filter(const transformation_layer::outcoming_filter_ptr& filter) {
  // Under the send lock, so the filter joins behind every command numbered before it.
  boost::lock_guard<boost::recursive_mutex> lock(send_mutex_);
  lower_->add_outcoming_filter(filter);
}

void text_protocol_layer::add_incoming_filter(const transformation_layer::incoming_filter_ptr& filter) {
  if (!parsing_here()) {
    lower_->add_incoming_filter(filter);
    return;
  }
  joining_filters_.push_back(filter);
  ask_switch();
}

void text_protocol_layer::disable_parser() {
  raw_ = true;
  ask_switch();
  log_raw_mode();
}

void text_protocol_layer::set_custom_writer(const boost::shared_ptr<writer_iface>& writer) {
  parser_.set_custom_writer(writer);
}

std::uint32_t text_protocol_layer::number(request_queue& data) {
  std::uint32_t n = 0;
  if (options_.sequence_numbers) {
    n = outgoing_.fetch_add(1);
    const std::string prefix = string_printf("%u ", n);
    data.prepend(request_queue::from_cloned_data(prefix.data(), prefix.size(), request_queue::callback_type()));
  }
  LOG_TRACE3("[Layer/TextProto] %s: snd <%s>", name().c_str(), header_of(data).c_str());
  return n;
}

bool text_protocol_layer::parsing_here() const {
  return parsing_thread_ == std::this_thread::get_id();
}

void text_protocol_layer::ask_switch() {
  // From another thread the switch applies from the next arriving chunk on; the parser is not ours to touch there.
  if (!parsing_here()) return;
  switch_pending_ = true;
  parser_.pause();
}

void text_protocol_layer::log_raw_mode() const {
  LOG_TRACE3("[Layer/TextProto] %s: Protocol parser disabled, switch to raw mode", name().c_str());
}

void text_protocol_layer::on_data_arrived(request_queue& data) {
  TRACE_FRAME();
  // A switch that waits for the end of a command still lets the parser finish that command.
  if (raw_ && !switch_pending_) {
    raw_data_signal(data);
    return;
  }
  request_queue rest;
  text_protocol_parser::outcome result;
  {
    parsing_scope scope(parsing_thread_);
    result = parser_.parse(data, rest);
  }
  switch (result) {
    case text_protocol_parser::outcome::done:
      return;
    case text_protocol_parser::outcome::failed:
      // The parser has reported the violation; the rest of the chunk cannot be framed any more.
      data.clear();
      disconnect();
      return;
    case text_protocol_parser::outcome::paused:
      take_switch(data, rest);
      return;
  }
}

void text_protocol_layer::take_switch(request_queue& data, request_queue& rest) {
  switch_pending_ = false;
  std::vector<transformation_layer::incoming_filter_ptr> joining;
  joining.swap(joining_filters_);
  for (const transformation_layer::incoming_filter_ptr& filter : joining) lower_->add_incoming_filter(filter);
  if (raw_) {
    if (!rest.empty()) raw_data_signal(rest);
    return;
  }
  // Handed back below, which runs it through the filters that have just joined.
  data.append(rest);
}

void text_protocol_layer::on_connected(const boost::system::error_code& code) {
  TRACE_FRAME();
  parser_.reset();
  connected_signal(code);
}

void text_protocol_layer::on_disconnected() {
  TRACE_FRAME();
  outgoing_ = 0;
  parser_.restart();
  switch_pending_ = false;
  joining_filters_.clear();
  disconnected_signal();
}

void text_protocol_layer::on_error(const char* what) {
  violation_signal(what);
}

void text_protocol_layer::on_command_header(std::uint32_t seq, const std::string& name,
                                            const boost::optional<std::uint64_t>& body_size,
                                            const params_range& params) {
  command_header_signal(seq, name, body_size, params);
}

void text_protocol_layer::on_body_progress(std::uint64_t body_length, std::uint64_t received) {
  body_progress_signal(body_length, received);
}

void text_protocol_layer::on_command(std::uint32_t seq, const std::string& name,
                                     const boost::optional<std::uint64_t>& body_size, const params_range& params,
                                     std::vector<char>& body) {
  command_signal(seq, name, body_size, params, body);
}

void text_protocol_layer::on_violation(const char* text) {
  violation_signal(text);
}

}  // namespace proto
}  // namespace io
