#pragma once

// The text protocol as the fake agents and the fake server speak it: numbered commands
// "<seq> NAME[ N| T<len>][ params]\r\n", a body and "\r\n" when the length is not 0, and the zlib streams of a
// compressed link. Written for speed, not for every corner of the grammar: the peer is always the proxy.

#include <zlib.h>

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench::agents {

// A framing fault or an answer the fake end did not expect: its session has failed.
class wire_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One command's header as parsed; the views point into the parser and stay valid until the command's end.
struct command_view {
  std::uint32_t seq = 0;
  std::string_view name;
  std::string_view params;
  std::uint64_t body_size = 0;
};

class parser_events {
 public:
  virtual void on_header(const command_view& command) = 0;
  // The body in pieces as they arrive; only for commands with a body.
  virtual void on_body(const char* data, std::size_t size) = 0;
  virtual void on_end(const command_view& command) = 0;

 protected:
  ~parser_events() = default;
};

// Splits one direction of a link into commands and checks that they are numbered 0, 1, 2, ...
class command_parser : boost::noncopyable {
 public:
  explicit command_parser(parser_events& events) : events_(events) {}

  // Takes bytes until they are used up, or until a command ends after stop_after_command(); returns how many it
  // took. Throws wire_error on a framing fault.
  std::size_t parse(const char* data, std::size_t size);
  // From on_end: parse returns right after this command, so the bytes behind it can take another road.
  void stop_after_command() { stop_ = true; }

 private:
  enum state_t { st_header, st_body, st_body_r, st_body_n };

  void complete_header();

  parser_events& events_;
  state_t state_ = st_header;
  std::string header_;
  command_view current_;
  std::uint64_t body_left_ = 0;
  std::uint32_t expected_ = 0;
  bool stop_ = false;
};

// Appends "<seq> NAME[ T<len>][ params]\r\n" and, for a non-empty body, the body and "\r\n".
void append_command(std::string& out, std::uint32_t seq, std::string_view name, std::string_view params,
                    std::string_view body = std::string_view());
// The blank-separated words of a parameter text.
std::vector<std::string_view> words_of(std::string_view params);
// A whole decimal number; throws wire_error otherwise.
std::uint64_t number_of(std::string_view text);

// One direction's zlib stream, as the proxy's filters expect it: one endless stream, flushed after each write.
class deflater : boost::noncopyable {
 public:
  deflater();
  ~deflater();
  // Appends the compressed form of data to out, flushed so that the peer can decode all of it.
  void compress(std::string_view data, std::string& out);

 private:
  z_stream stream_;
};

class inflater : boost::noncopyable {
 public:
  inflater();
  ~inflater();
  // Decodes data and hands the plain bytes to sink, in pieces; throws wire_error on a broken stream.
  void decompress(const char* data, std::size_t size, const std::function<void(const char*, std::size_t)>& sink);

 private:
  z_stream stream_;
};

}  // namespace bench::agents
