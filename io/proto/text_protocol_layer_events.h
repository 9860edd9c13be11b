#pragma once

#include <boost/optional/optional_fwd.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "io/proto/params_range.h"

namespace io {

class request_queue;

namespace proto {

// What the owner of a text protocol stack hears, on the link's strand, one call at a time. The layer holds its sink
// weakly: events for a sink that is gone are dropped.
class text_protocol_layer_events {
 public:
  // The outcome of connect; an attached socket raises none.
  virtual void on_connected(const boost::system::error_code& code) = 0;
  virtual void on_disconnected() = 0;
  // A header line is complete. params points into the layer's header buffer and stays valid until on_command of
  // the same command has returned. A set_custom_writer from here takes the body that follows.
  virtual void on_command_header(std::uint32_t seq, const std::string& name,
                                 const boost::optional<std::uint64_t>& body_size, const params_range& params) = 0;
  // The command is complete. body is valid during the call only and may be taken; it is empty when a custom writer
  // took the bytes.
  virtual void on_command(std::uint32_t seq, const std::string& name, const boost::optional<std::uint64_t>& body_size,
                          const params_range& params, std::vector<char>& body) = 0;
  // After every chunk of a body.
  virtual void on_body_progress(std::uint64_t body_length, std::uint64_t received) = 0;
  // Every arriving chunk once the link is raw; the receiver may take it.
  virtual void on_raw_data(request_queue& data) = 0;
  virtual void on_violation(const char* text) = 0;
  // The output waiting on the link went over its high-water mark (true) or drained below half of it (false).
  virtual void on_output_backlog([[maybe_unused]] bool over) {}
  // With half_close: the peer ended its side in order; every byte it sent before has come up.
  virtual void on_input_ended() {}
  // While the link is held back: the peer ended its side, though bytes it sent before may still wait unread. Once
  // per connection; on_input_ended follows when the reads reach the end.
  virtual void on_input_end_seen() {}
  // The output end_output asked for has drained and the write side is shut down.
  virtual void on_output_ended() {}
  // A command began to stream into the link from the other one (true), or its last bytes and what waited behind it
  // went out (false): meanwhile whatever the link is asked to send waits (open_stream). A link that goes ends its
  // stream with it and hears on_disconnected instead.
  virtual void on_stream_in([[maybe_unused]] bool streaming) {}
  virtual ~text_protocol_layer_events() = default;
};

}  // namespace proto
}  // namespace io
