#pragma once

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/proto/body_writer.h"
#include "io/proto/params.h"
#include "io/request_queue.h"

namespace io {
namespace proto {

// What the parser reports, in the order one command raises it: header, body progress per chunk, the command.
class text_protocol_parser_events {
 public:
  // params points into the parser's header buffer and stays valid until on_command of the same command returns.
  virtual void on_command_header(std::uint32_t seq, const std::string& name,
                                 const boost::optional<std::uint64_t>& body_size, const params_range& params) = 0;
  virtual void on_body_progress(std::uint64_t body_length, std::uint64_t received) = 0;
  // body is valid only during the call and may be taken; it is empty when a body writer took the bytes.
  virtual void on_command(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                          const params_range& params, std::vector<char>& body) = 0;
  virtual void on_violation(const char* text) = 0;
  // Before the first byte of a body is taken, each time a parse reaches it: false stops the parse there (paused), the
  // body's bytes untaken, until a later parse asks again.
  virtual bool may_read_body() { return true; }
  // The connection's name for log lines; valid at least until the parser's call returns.
  virtual const char* connection_name() const = 0;

 protected:
  ~text_protocol_parser_events() = default;
};

// Splits the arriving bytes of one direction of a link into commands: "<seq> NAME[ N| T<length>][ params]\r\n",
// then the body and "\r\n" when the length is not 0. One strand feeds it, so it holds no lock.
class text_protocol_parser : boost::noncopyable {
 public:
  // The header text (between the blank after the number and the "\r") may hold this many bytes.
  static constexpr std::size_t max_header_size = 16384;
  // A body collected in memory may be this long; longer ones are refused before anything is allocated for them.
  // Bodies that go to a body writer have no limit.
  static constexpr std::uint64_t max_buffered_body_size = 64 * 1024 * 1024;
  // What the body buffer takes ahead of arriving bytes; it grows with what really arrives.
  static constexpr std::size_t initial_body_reserve = 64 * 1024;
  // From this size on a collected body is given its whole announced length at once: a growing copy would hold the
  // old buffer beside the new one, while pages reserved and not yet written cost no memory.
  static constexpr std::size_t whole_body_reserve_from = 1024 * 1024;

  // A breach of the framing: the link cannot be read any further.
  class internal_parser_violation : public std::runtime_error {
   public:
    explicit internal_parser_violation(const std::string& text) : std::runtime_error(text) {}
  };

  enum class outcome {
    done,    // every byte was taken
    paused,  // stopped at a command boundary as asked; the remaining bytes were not looked at
    failed,  // a framing violation was reported and the parser reset; the link must be dropped with the rest
  };

  // Without sequence numbers the header lines carry none and every command is reported with 0.
  text_protocol_parser(text_protocol_parser_events& events, bool sequence_numbers);
  ~text_protocol_parser();

  // Takes the requests of chunk in order. When paused, rest receives the bytes after the boundary unchanged (the
  // partly read request as a copy of its remainder, the later ones as they are); when failed the remainder stays in
  // chunk. Exceptions from the events other than text_protocol_error reset the parser and pass on.
  outcome parse(request_queue& chunk, request_queue& rest);
  // The same for one run of bytes; consumed tells how many were taken.
  outcome parse(const char* data, std::size_t size, std::size_t& consumed);

  // Stops parsing at the next command boundary: at once between commands, else right after the command under way
  // is reported. Asked on the link's strand, from the handler of the switching command, so that the link's next byte
  // can take a new road (raw relaying, decompression).
  void pause();

  // The body of the command whose header is being reported goes to writer; null returns it to the buffer.
  void set_custom_writer(const boost::shared_ptr<body_writer_iface>& writer);
  // From on_command_header: a longer body announced by that header is a framing violation, refused before any of it
  // is read. A second call narrows the cap, never widens it.
  void cap_body(std::uint64_t max_length);

  // Back to the start of a command (a new connection); the expected number stays.
  void reset();
  // The connection ended: the next one starts counting at 0.
  void restart();

  // Empty between commands.
  std::string command_name() const { return command_ ? command_->name : std::string(); }
  // No byte of a next command has arrived since the last one ended.
  bool between_commands() const { return between_commands_; }
  // A body was announced and its command has not ended ("\r\n" missing counts), whether it goes to memory or to a
  // writer.
  bool body_under_way() const;
  // The announced length of the body under way, 0 without one.
  std::uint64_t body_length() const;
  // The handler of the command under way capped its body (cap_body).
  bool body_capped() const { return command_ && command_->body_cap != UINT64_MAX; }
  // Where the body under way goes; null for memory.
  const body_writer_iface* body_writer() const { return command_ ? command_->writer.get() : nullptr; }
  std::uint32_t expected_sequence() const { return expected_; }

 private:
  enum state_t : std::uint8_t { st_init, st_params, st_params_r, st_body, st_body_want_r, st_body_want_n };

  // What one command holds while it arrives.
  struct command_t {
    std::uint32_t seq = 0;
    std::string sequence;
    std::string header;
    const char* trimmed_begin = nullptr;
    std::size_t trimmed_size = 0;
    std::string name;
    boost::optional<std::uint64_t> body_size;
    params_range params;
    std::vector<char> body;
    boost::shared_ptr<body_writer_iface> writer;
    // The longest body its handler takes.
    std::uint64_t body_cap = UINT64_MAX;
    // The events let the body's first byte be taken.
    bool body_allowed = false;
    // on_command runs for it.
    bool reporting = false;
  };

  std::size_t step(const char* data, std::size_t size);
  std::size_t take_plain_run(const char* data, std::size_t size);
  // The chunk is parsed whole and a writer's body is under way.
  void tell_chunk_parsed();
  void on_char(char c);
  void check_sequence();
  void complete_header();
  std::size_t take_body(const char* data, std::size_t size);
  void check_bufferable() const;
  void complete_command();
  void finish_command();
  void reset_parser();
  void log_received() const;
  state_t initial_state() const { return sequence_numbers_ ? st_init : st_params; }

  text_protocol_parser_events& events_;
  const bool sequence_numbers_;
  state_t state_;
  bool between_commands_ = true;
  bool pause_requested_ = false;
  std::uint32_t expected_ = 0;
  // Made with the command's first byte and gone at its end: an idle link holds none.
  std::unique_ptr<command_t> command_;
};

}  // namespace proto
}  // namespace io
