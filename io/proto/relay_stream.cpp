#include "io/proto/relay_stream.h"

#include <boost/make_shared.hpp>
#include <stdexcept>
#include <utility>

#include "io/proto/text_protocol_layer.h"
#include "kern/text.h"

namespace io {
namespace proto {

namespace {

const char line_end[] = "\r\n";

}  // namespace

boost::shared_ptr<relay_stream_t> relay_stream_t::start(text_protocol_layer& source,
                                                        const boost::shared_ptr<text_protocol_layer>& destination,
                                                        const std::string& name, std::uint64_t body_size,
                                                        const params_range& params) {
  // The same header a command rebuilt whole carries (cln_side::format_cmd).
  std::string head = name + " T" + u64_to_string(body_size);
  if (!params.empty()) {
    head += ' ';
    head.append(params.begin(), params.size());
  }
  head += line_end;
  const auto stream = boost::make_shared<relay_stream_t>(
      source, destination, request_queue::from_cloned_data(head.data(), head.size(), request_queue::callback_type()),
      body_size);
  source.set_custom_writer(stream);
  source.window_reads(true);
  return stream;
}

relay_stream_t::relay_stream_t(text_protocol_layer& source, const boost::shared_ptr<text_protocol_layer>& destination,
                               request_queue&& head, std::uint64_t body_size)
    : source_(source.weak_from_this()), destination_(destination), head_(std::move(head)), body_size_(body_size) {}

relay_stream_t::~relay_stream_t() {
  if (finished_) return;
  if (const boost::shared_ptr<text_protocol_layer> source = source_.lock()) {
    source->window_reads(false);
    source->resume_reading(transformation_layer::relay_window);
  }
}

void relay_stream_t::append_impl(const char* data, std::uint64_t size) {
  pending_.append(
      request_queue::from_cloned_data(data, static_cast<std::size_t>(size), request_queue::callback_type()));
}

void relay_stream_t::chunk_parsed() {
  // The arrival that completes the body leaves its bytes for the command's end, so a short command goes out whole.
  if (!finished_ && !pending_.empty() && written() < body_size_) flush();
}

void relay_stream_t::flush() {
  const boost::shared_ptr<text_protocol_layer> destination = destination_.lock();
  if (!destination) {
    pending_.clear();
    return;
  }
  if (!opened_) {
    opened_ = true;
    destination->open_stream(std::exchange(head_, request_queue()));
  }
  destination->send_streamed(std::exchange(pending_, request_queue()));
  const boost::shared_ptr<text_protocol_layer> source = source_.lock();
  if (!source || destination->output_idle()) return;
  // The next read waits until the destination has written this one; the source still sees its peer leave.
  source->pause_reading(transformation_layer::relay_window);
  destination->when_output_idle([weak = source_] {
    if (const boost::shared_ptr<text_protocol_layer> held = weak.lock())
      held->resume_reading(transformation_layer::relay_window);
  });
}

request_queue relay_stream_t::finish(bool last_framed) {
  // A second end would go out as a command of its own behind the first, and break the destination's framing.
  if (finished_) throw std::logic_error("a relayed body was finished twice");
  finished_ = true;
  if (const boost::shared_ptr<text_protocol_layer> source = source_.lock()) {
    source->window_reads(false);
    // The next command's reads are the source's own again; the output mark of the destination bounds them, as any.
    source->resume_reading(transformation_layer::relay_window);
  }
  request_queue rest = opened_ ? request_queue() : std::exchange(head_, request_queue());
  rest.append(std::exchange(pending_, request_queue()));
  rest.append(request_queue::from_const_data(line_end, sizeof line_end - 1, request_queue::callback_type()));
  if (opened_) {
    if (const boost::shared_ptr<text_protocol_layer> destination = destination_.lock())
      destination->end_stream_with_next_send(last_framed);
  }
  return rest;
}

}  // namespace proto
}  // namespace io
