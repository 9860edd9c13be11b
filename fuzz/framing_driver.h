#pragma once

// Plays the text layer above the framing parser for the framing targets: feeds it bytes as reads would cut them,
// goes on after a pause as the layer does, and writes every event down as a line, so that two ways of cutting the
// same bytes can be compared. Command names pick what the handler does, as handlers of real commands do:
//   "W..." takes its body through a body writer, "P..." pauses the parser after it,
//   "E..." is refused at its header, "F..." is refused when complete, "B..." refuses the end of its body.

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "io/proto/text_protocol_error.h"
#include "io/proto/text_protocol_parser.h"
#include "io/request_queue.h"

namespace fuzz {

// How the bytes of one direction arrive: pieces of piece_size bytes (0: all at once), pieces_per_read of them
// handed to the parser in one queue, as the transformation layer hands a chain of requests.
struct cutting {
  std::size_t piece_size = 0;
  std::size_t pieces_per_read = 1;

  // From one option byte: the low six bits pick the piece size, the high two the pieces per read.
  static cutting from_byte(std::uint8_t byte) { return {byte & 0x3fu, (byte >> 6) + 1u}; }
};

// The next read of bytes as cut, taken off bytes.
inline io::request_queue next_read(std::string_view& bytes, const cutting& how) {
  const std::size_t piece = how.piece_size == 0 ? bytes.size() : how.piece_size;
  io::request_queue read;
  for (std::size_t i = 0; i < how.pieces_per_read && !bytes.empty(); ++i) {
    const std::size_t taken = std::min(piece, bytes.size());
    read.append(io::request_queue::from_cloned_data(bytes.data(), taken, io::request_queue::callback_type()));
    bytes.remove_prefix(taken);
  }
  return read;
}

// Takes a body in place of the parser's buffer and reads every byte handed to it, so that a wrong pointer or length
// shows.
class counting_writer : public io::proto::body_writer_iface {
 public:
  void append_impl(const char* data, std::uint64_t size) override {
    for (std::uint64_t i = 0; i < size; ++i) sum_ += static_cast<unsigned char>(data[i]);
  }
  std::uint64_t sum() const { return sum_; }

 private:
  std::uint64_t sum_ = 0;
};

class framing_driver : public io::proto::text_protocol_parser_events {
 public:
  explicit framing_driver(bool sequence_numbers) : parser_(*this, sequence_numbers), numbered_(sequence_numbers) {}

  // Asked at each pause: true when the bytes after it take another road (a decoder joins), so that feed hands them
  // back instead of parsing them.
  std::function<bool()> road_changes;

  // Parses data as it arrives; what a change of road leaves stays in data. False once the framing failed and the
  // link would be dropped.
  bool feed(io::request_queue& data) {
    if (failed_) {
      data.clear();
      return false;
    }
    for (;;) {
      io::request_queue rest;
      const auto result = parser_.parse(data, rest);
      if (result == io::proto::text_protocol_parser::outcome::failed) {
        failed_ = true;
        data.clear();
        return false;
      }
      if (result == io::proto::text_protocol_parser::outcome::done) return true;
      events_.push_back("paused");
      data = std::move(rest);
      if (road_changes && road_changes()) return true;
    }
  }

  // Cuts bytes as told and feeds them.
  bool feed_cut(std::string_view bytes, const cutting& how) {
    while (!bytes.empty()) {
      io::request_queue read = next_read(bytes, how);
      if (!feed(read)) return false;
    }
    return true;
  }

  // The events without body progress, whose count depends on how the bytes were cut.
  const std::vector<std::string>& events() const { return events_; }

  void on_command_header(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                         const io::proto::params_range& params) override {
    check_header(seq, name, params);
    header_params_.assign(params.begin(), params.end());
    events_.push_back("header " + std::to_string(seq) + " " + name + " " + size_text(body_size) + " <" +
                      header_params_ + ">");
    received_ = 0;
    writer_.reset();
    const bool has_body = body_size && *body_size != 0;
    if (has_body && name[0] == 'W') {
      writer_ = boost::make_shared<counting_writer>();
      parser_.set_custom_writer(writer_);
    }
    if (name[0] == 'E') THROW_D_EXCEPTION(io::proto::text_protocol_error, "refused at its header");
  }

  void on_body_progress(std::uint64_t body_length, std::uint64_t received) override {
    if (received > body_length || received <= received_) fail("body progress went backwards or past the body");
    received_ = received;
    // Once per body, whichever chunk completes it, so that the events do not depend on the cutting.
    if (parser_.command_name()[0] == 'B' && received == body_length)
      THROW_D_EXCEPTION(io::proto::text_protocol_error, "refused the end of a body");
  }

  void on_command(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                  const io::proto::params_range& params, std::vector<char>& body) override {
    if (std::string(params.begin(), params.end()) != header_params_)
      fail("the parameters of a command changed between its header and its end");
    const std::uint64_t length = body_size.value_or(0);
    std::string body_text;
    if (writer_) {
      if (!body.empty() || writer_->written() != length) fail("a written body is not whole");
      body_text = "written " + std::to_string(writer_->sum());
    } else {
      if (body.size() != length) fail("a buffered body is not whole");
      body_text.assign(body.begin(), body.end());
    }
    events_.push_back("command " + std::to_string(seq) + " " + name + " [" + body_text + "]");
    writer_.reset();
    if (name[0] == 'P') parser_.pause();
    if (name[0] == 'F') THROW_D_EXCEPTION(io::proto::text_protocol_error, "refused when complete");
  }

  void on_violation(const char* text) override {
    const std::string violation(text);
    if (violation.size() > 127) fail("a violation text is longer than its peers' buffer");
    // Control bytes are escaped; bytes from 0x80 up pass as they are (they break no line).
    for (const unsigned char c : violation)
      if (c < 0x20 || c == 0x7f) fail("a violation text holds a byte that would land raw in a log line");
    events_.push_back("violation " + violation);
  }

  const char* connection_name() const override { return "fuzz"; }

 private:
  void check_header(std::uint32_t seq, const std::string& name, const io::proto::params_range& params) const {
    // The number counts on past the highest one, as the peers' 32-bit counters do.
    const std::uint32_t next = numbered_ ? seq + 1u : 0u;
    if (parser_.expected_sequence() != next) fail("a command is reported with a number other than its own");
    if (name.empty() || name.find(' ') != std::string::npos) fail("a command name is empty or holds a blank");
    if (std::string(params.begin(), params.end()).find('\r') != std::string::npos)
      fail("the parameters run past the end of the header line");
  }

  static std::string size_text(const boost::optional<std::uint64_t>& size) {
    return size ? std::to_string(*size) : "-";
  }

  io::proto::text_protocol_parser parser_;
  const bool numbered_;
  std::vector<std::string> events_;
  std::string header_params_;
  std::uint64_t received_ = 0;
  boost::shared_ptr<counting_writer> writer_;
  bool failed_ = false;
};

// Fails when two ways of cutting the same bytes gave different commands.
inline void expect_same_framing(const framing_driver& whole, const framing_driver& cut) {
  if (whole.events() == cut.events()) return;
  for (const auto* driver : {&whole, &cut}) {
    std::fprintf(stderr, "%s:\n", driver == &whole ? "whole" : "cut");
    for (const std::string& event : driver->events()) std::fprintf(stderr, "  %s\n", event.c_str());
  }
  fail("the same bytes cut differently give different commands");
}

}  // namespace fuzz
