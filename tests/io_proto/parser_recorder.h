#pragma once

#include <functional>
#include <string>
#include <vector>

#include "io/proto/params.h"
#include "io/proto/text_protocol_parser.h"

// Writes every event of a parser down as one line of text, so scenarios compare as lists:
// "H <seq> <name> <size|-> <params>", "P <length> <received>", "C <seq> <name> <size|-> <params> [body]", "V <text>".
class parser_recorder_t : public io::proto::text_protocol_parser_events {
 public:
  typedef std::function<void(const std::string& name)> hook_t;

  std::vector<std::string> events;
  // The parameters of each completed command, decoded while their range is valid.
  std::vector<std::vector<std::string>> decoded_params;
  std::vector<std::string> bodies;
  hook_t header_hook;
  hook_t command_hook;

  void on_command_header(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                         const io::proto::params_range& params) override {
    events.push_back("H " + std::to_string(seq) + " " + name + " " + size_text(body_size) + " <" + text_of(params) +
                     ">");
    if (header_hook) header_hook(name);
  }

  void on_body_progress(std::uint64_t body_length, std::uint64_t received) override {
    events.push_back("P " + std::to_string(body_length) + " " + std::to_string(received));
  }

  void on_command(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                  const io::proto::params_range& params, std::vector<char>& body) override {
    std::string body_text(body.begin(), body.end());
    events.push_back("C " + std::to_string(seq) + " " + name + " " + size_text(body_size) + " <" + text_of(params) +
                     "> [" + body_text + "]");
    decoded_params.push_back(io::proto::parse_params(params));
    bodies.push_back(body_text);
    if (command_hook) command_hook(name);
  }

  void on_violation(const char* text) override { events.push_back(std::string("V ") + text); }

  const char* connection_name() const override { return "tcp/127.0.0.1:2193"; }

  // The events without the progress lines, whose count depends on how the bytes were cut.
  std::vector<std::string> framing() const {
    std::vector<std::string> kept;
    for (const std::string& e : events)
      if (e[0] != 'P') kept.push_back(e);
    return kept;
  }

  static std::string size_text(const boost::optional<std::uint64_t>& size) {
    return size ? std::to_string(*size) : "-";
  }
  static std::string text_of(const io::proto::params_range& range) { return std::string(range.begin(), range.end()); }
};
