#include "io/proto/text_protocol_parser.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "io/proto/text_protocol_error.h"
#include "kern/log_escape.h"
#include "kern/logger.h"
#include "kern/text.h"
#include "kern/trace_frame.h"

namespace io {
namespace proto {

namespace {

// Violation texts are composed in a buffer of 128 bytes on the wire's peers; ours keep the same length.
constexpr std::size_t max_violation_text = 127;

text_protocol_parser::internal_parser_violation violation(std::string text) {
  if (text.size() > max_violation_text) text.resize(max_violation_text);
  return text_protocol_parser::internal_parser_violation(text);
}

// The classic locale's white space.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skip_blanks(const char* p, const char* end) {
  while (p != end && *p == ' ') ++p;
  return p;
}

const char* skip_word(const char* p, const char* end) {
  while (p != end && *p != ' ') ++p;
  return p;
}

}  // namespace

text_protocol_parser::text_protocol_parser(text_protocol_parser_events& events, bool sequence_numbers)
    : events_(events), sequence_numbers_(sequence_numbers), state_(initial_state()) {}

text_protocol_parser::~text_protocol_parser() = default;

text_protocol_parser::outcome text_protocol_parser::parse(request_queue& chunk, request_queue& rest) {
  TRACE_FRAME();
  while (!chunk.empty()) {
    request_queue first = chunk.pop_front();
    boost::asio::const_buffer bytes = first.head()->const_buffer();
    const char* data = static_cast<const char*>(bytes.data());
    std::size_t consumed = 0;
    outcome result = parse(data, bytes.size(), consumed);
    if (result == outcome::done) {
      if (chunk.empty()) tell_chunk_parsed();
      continue;
    }
    if (result == outcome::paused) {
      if (consumed == 0)
        rest.append(std::move(first));
      else if (consumed < bytes.size())
        rest.append(
            request_queue::from_cloned_data(data + consumed, bytes.size() - consumed, request_queue::callback_type()));
      rest.append(std::move(chunk));
    }
    return result;
  }
  return outcome::done;
}

void text_protocol_parser::tell_chunk_parsed() {
  if (state_ != st_body || !command_ || !command_->writer) return;
  // Held for the call, as in take_body.
  const boost::shared_ptr<body_writer_iface> writer = command_->writer;
  writer->chunk_parsed();
}

text_protocol_parser::outcome text_protocol_parser::parse(const char* data, std::size_t size, std::size_t& consumed) {
  consumed = 0;
  for (;;) {
    if (pause_requested_ && between_commands_) {
      pause_requested_ = false;
      return outcome::paused;
    }
    if (consumed == size) return outcome::done;
    if (state_ == st_body && !command_->body_allowed) {
      if (!events_.may_read_body()) return outcome::paused;
      command_->body_allowed = true;
      // Only now: a body held before its first byte holds no buffer either.
      if (!command_->writer)
        command_->body.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(*command_->body_size, initial_body_reserve)));
    }
    try {
      consumed += step(data + consumed, size - consumed);
    } catch (const internal_parser_violation& breach) {
      reset();
      events_.on_violation(breach.what());
      return outcome::failed;
    } catch (...) {
      reset();
      throw;
    }
  }
}

std::size_t text_protocol_parser::step(const char* data, std::size_t size) {
  if (state_ == st_body) return take_body(data, size);
  if (!command_) command_.reset(new command_t());
  if (command_->header.size() > max_header_size) throw violation("command header exceed maximum header size");
  if (const std::size_t run = take_plain_run(data, size)) return run;
  on_char(*data);
  return 1;
}

std::size_t text_protocol_parser::take_plain_run(const char* data, std::size_t size) {
  // The bytes that only grow the number or the header go in at once, up to the first one on_char must look at or
  // the first the limits refuse, which on_char then meets as before. Byte by byte, the parser cost more than the
  // rest of a small command's relay.
  std::string* text = nullptr;
  char stop = 0;
  std::size_t room = 0;
  if (state_ == st_init) {
    text = &command_->sequence;
    stop = ' ';
    room = max_header_size - std::min(max_header_size, text->size());
  } else if (state_ == st_params && !between_commands_) {
    text = &command_->header;
    stop = '\r';
    room = max_header_size + 1 - std::min(max_header_size + 1, text->size());
  } else {
    return 0;
  }
  const std::size_t limit = std::min(size, room);
  const void* found = std::memchr(data, stop, limit);
  const std::size_t run = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : limit;
  if (run == 0) return 0;
  between_commands_ = false;
  text->append(data, run);
  return run;
}

void text_protocol_parser::on_char(char c) {
  switch (state_) {
    case st_init:
      between_commands_ = false;
      if (c == ' ') {
        check_sequence();
        return;
      }
      // The number has no limit of its own in the grammar; a line that long is over the header limit anyway.
      if (command_->sequence.size() >= max_header_size) throw violation("command header exceed maximum header size");
      command_->sequence += c;
      return;
    case st_params:
      if (between_commands_) {
        // Unnumbered lines: the command starts with its header; a reset under a handler left an empty one.
        between_commands_ = false;
        command_->header.clear();
      }
      if (c == '\r')
        state_ = st_params_r;
      else
        command_->header += c;
      return;
    case st_params_r:
      if (c != '\n') throw violation("didn`t got \\n symbol after \\r");
      complete_header();
      return;
    case st_body_want_r:
      if (c != '\r') throw violation("didn`t got \\r after command body");
      state_ = st_body_want_n;
      return;
    case st_body_want_n:
      if (c != '\n') throw violation("didn`t got \\n after command body");
      log_received();
      complete_command();
      return;
    case st_body:
      return;
  }
}

void text_protocol_parser::check_sequence() {
  std::uint32_t value;
  if (!parse_decimal_u32(params_range(command_->sequence.data(), command_->sequence.data() + command_->sequence.size()),
                         value))
    throw violation(
        string_printf("cannot convert sequence number \"%s\" to uint", log_escaped(command_->sequence).c_str()));
  if (value != expected_)
    throw violation(
        string_printf("invalid sequence number %s, must be %u", log_escaped(command_->sequence).c_str(), expected_));
  command_->seq = value;
  ++expected_;
  command_->header.clear();
  state_ = st_params;
}

void text_protocol_parser::complete_header() {
  const char* begin = command_->header.data();
  const char* end = begin + command_->header.size();
  while (begin != end && is_space(*begin)) ++begin;
  while (end != begin && is_space(end[-1])) --end;
  command_->trimmed_begin = begin;
  command_->trimmed_size = end - begin;

  const char* name_end = skip_word(begin, end);
  if (name_end == begin) throw violation("empty request without even command name");
  command_->name.assign(begin, name_end);

  const char* params_begin = skip_blanks(name_end, end);
  const char* marker_end = skip_word(params_begin, end);
  const params_range marker(params_begin, marker_end);
  std::uint64_t length;
  if (marker.size() == 1 && marker.front() == 'N') {
    command_->body_size = 0;
    params_begin = skip_blanks(marker_end, end);
  } else if (marker.size() > 1 && marker.front() == 'T' &&
             parse_decimal_u64(params_range(marker.begin() + 1, marker.end()), length)) {
    command_->body_size = length;
    params_begin = skip_blanks(marker_end, end);
  }
  command_->params = params_range(params_begin, end);

  command_->body.clear();
  state_ = st_body;
  const std::uint64_t body_length = command_->body_size.value_or(0);
  if (body_length == 0) {
    log_received();
    try {
      events_.on_command_header(command_->seq, command_->name, command_->body_size, command_->params);
    } catch (const text_protocol_error_shell_t& refusal) {
      // The handler refused the command, not the framing: with no body to wait for, the command ends here.
      events_.on_violation(refusal.what());
    }
    // A handler that reset the parser (the connection went away under it) has ended the command already.
    if (state_ == st_body) complete_command();
    return;
  }
  try {
    events_.on_command_header(command_->seq, command_->name, command_->body_size, command_->params);
  } catch (const text_protocol_error_shell_t& refusal) {
    // The body that follows is still read and reported, so the framing stays in step.
    events_.on_violation(refusal.what());
  }
  if (state_ != st_body) return;
  if (body_length > command_->body_cap)
    throw violation(string_printf("command %s body of %" PRIu64 " bytes is longer than the %" PRIu64 " it may have",
                                  log_escaped(command_->name).c_str(), body_length, command_->body_cap));
  if (!command_->writer) check_bufferable();
}

void text_protocol_parser::check_bufferable() const {
  if (*command_->body_size > max_buffered_body_size)
    throw violation(
        string_printf("command body of %" PRIu64 " bytes exceed maximum buffered body size", *command_->body_size));
}

std::size_t text_protocol_parser::take_body(const char* data, std::size_t size) {
  const std::uint64_t body_length = *command_->body_size;
  // Held for the call: a handler may replace the writer while it is at work.
  boost::shared_ptr<body_writer_iface> writer = command_->writer;
  std::uint64_t received = writer ? writer->written_ : command_->body.size();
  if (received >= body_length) {
    state_ = st_body_want_r;
    return 0;
  }
  const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(size, body_length - received));
  if (writer) {
    writer->append_impl(data, taken);
    writer->written_ += taken;
    received = writer->written_;
  } else {
    check_bufferable();
    // Grows as bytes arrive, never past the announced length: the vector goes on whole to the other link, so slack
    // would travel with it.
    if (command_->body.size() + taken > command_->body.capacity()) {
      const std::uint64_t grown = std::max<std::uint64_t>(2 * command_->body.capacity(), command_->body.size() + taken);
      command_->body.reserve(
          static_cast<std::size_t>(grown >= whole_body_reserve_from ? body_length : std::min(grown, body_length)));
    }
    command_->body.insert(command_->body.end(), data, data + taken);
    received = command_->body.size();
  }
  if (received >= body_length) state_ = st_body_want_r;
  try {
    events_.on_body_progress(body_length, received);
  } catch (const text_protocol_error_shell_t& refusal) {
    events_.on_violation(refusal.what());
  }
  return taken;
}

void text_protocol_parser::complete_command() {
  command_->reporting = true;
  try {
    events_.on_command(command_->seq, command_->name, command_->body_size, command_->params, command_->body);
  } catch (const text_protocol_error_shell_t& refusal) {
    finish_command();
    events_.on_violation(refusal.what());
    return;
  } catch (...) {
    finish_command();
    throw;
  }
  finish_command();
}

void text_protocol_parser::finish_command() {
  // Nobody holds the parameter range any more, and an idle link keeps no command state.
  command_.reset();
  state_ = initial_state();
  between_commands_ = true;
}

void text_protocol_parser::pause() {
  pause_requested_ = true;
}

void text_protocol_parser::set_custom_writer(const boost::shared_ptr<body_writer_iface>& writer) {
  if (!command_) command_.reset(new command_t());
  command_->writer = writer;
  if (command_->writer) command_->writer->written_ = 0;
  VELMOD_LOG(log_level::debug3, "[Layer/TextProto] %s: Custom writer set for %s body", events_.connection_name(),
             log_escaped(command_->name).c_str());
}

void text_protocol_parser::cap_body(std::uint64_t max_length) {
  // Only ever narrowed: the link's own cap stands whatever a handler asks.
  if (command_) command_->body_cap = std::min(command_->body_cap, max_length);
}

void text_protocol_parser::reset() {
  reset_parser();
  state_ = initial_state();
  between_commands_ = true;
}

void text_protocol_parser::restart() {
  expected_ = 0;
  pause_requested_ = false;
  reset();
}

// A handler may reset the parser while it still holds the command's name, parameters and body: they are emptied
// here and the block goes once the command's events have returned.
void text_protocol_parser::reset_parser() {
  if (!command_) return;
  command_->reporting = false;
  command_->writer.reset();
  clear_string(command_->name);
  std::vector<char>().swap(command_->body);
  command_->body_size = boost::none;
  command_->body_cap = UINT64_MAX;
  command_->body_allowed = false;
  command_->sequence.clear();
  // No command is under way any more, so nobody holds a parameter range into the header.
  command_->header.clear();
}

bool text_protocol_parser::body_under_way() const {
  if (!command_ || command_->body_size.value_or(0) == 0) return false;
  return state_ == st_body || state_ == st_body_want_r || state_ == st_body_want_n;
}

std::uint64_t text_protocol_parser::body_length() const {
  return body_under_way() ? *command_->body_size : 0;
}

void text_protocol_parser::log_received() const {
  if (sequence_numbers_)
    LOG_TRACE3("[Layer/TextProto] %s: rcv <%u %s>", events_.connection_name(), command_->seq,
               log_escaped(command_->trimmed_begin, command_->trimmed_size).c_str());
  else
    LOG_TRACE3("[Layer/TextProto] %s: rcv <%s>", events_.connection_name(),
               log_escaped(command_->trimmed_begin, command_->trimmed_size).c_str());
}

}  // namespace proto
}  // namespace io
