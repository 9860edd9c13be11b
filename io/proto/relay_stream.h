#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <string>

#include "io/proto/body_writer.h"
#include "io/proto/params_range.h"
#include "io/request_queue.h"

namespace io {
namespace proto {

class text_protocol_layer;

// A relayed command's body on its way from the link it arrives on (the source) to the other link of the pair (the
// destination): the header goes out with the body's first bytes, each read's bytes follow as they come, and the
// source is not read while the destination has output pending, so the body holds at most one read window here
// beyond what the destination's socket has taken. A body that arrives whole with its header goes out as one command,
// as any short one does. Nothing else enters the destination until the body's last byte (text_protocol_layer's
// open_stream).
//
// The caller's side of it: finish is called once, at the command's end, and what it returns goes with the
// destination's next send (send, send_and_disable_parser or send_and_add_outcoming_filter), which then carries the
// stream's end; a send of anything else in between would take the end's place. A second finish throws
// std::logic_error.
class relay_stream_t final : public body_writer_iface, boost::noncopyable {
 public:
  // From the source's on_command_header: the body of that command goes to destination, behind the header line
  // rebuilt from name and params. On the pair's strand, like everything here.
  static boost::shared_ptr<relay_stream_t> start(text_protocol_layer& source,
                                                 const boost::shared_ptr<text_protocol_layer>& destination,
                                                 const std::string& name, std::uint64_t body_size,
                                                 const params_range& params);
  relay_stream_t(text_protocol_layer& source, const boost::shared_ptr<text_protocol_layer>& destination,
                 request_queue&& head, std::uint64_t body_size);
  // A stream that went out in part and never finished leaves its destination inside a command (streaming_in), which
  // the pair ends with a reset.
  ~relay_stream_t() override;

  void append_impl(const char* data, std::uint64_t size) override;
  // The bytes of one arrival go on together: a compressed source decodes one read into several pieces, and each
  // piece alone would be a write and a flush of the destination's encoder.
  void chunk_parsed() override;

  // From the source's on_command, once: the bytes still to go. When nothing went yet, the whole command, numbered by
  // the send that takes it; else the rest, which the destination's next send must carry as the stream's end.
  // last_framed: the command is the last framed one the destination's peer reads (its output turns raw behind it).
  request_queue finish(bool last_framed = false);

 private:
  void flush();

  boost::weak_ptr<text_protocol_layer> source_;
  boost::weak_ptr<text_protocol_layer> destination_;
  // The header line, unnumbered, until it goes out.
  request_queue head_;
  // Body bytes of the current arrival not yet handed on: those of the arrival that completes the body wait for its
  // end.
  request_queue pending_;
  const std::uint64_t body_size_;
  bool opened_ = false;
  bool finished_ = false;
};

}  // namespace proto
}  // namespace io
