#pragma once

#include <cstdint>

namespace io {
namespace proto {

class text_protocol_parser;

// A sink that takes a command body chunk by chunk in place of the text layer's body buffer (update downloads
// stream straight into the cache's files).
class body_writer_iface {
 public:
  virtual ~body_writer_iface() = default;
  virtual void append_impl(const char* data, std::uint64_t size) = 0;
  // The writer ends a body that stops arriving itself: the link's body stall leaves it alone.
  virtual bool has_own_stall() const { return false; }
  // A parse of arrived bytes ended inside this writer's body: a writer that passes bytes on in pieces may pass on
  // what the parse gave it as one.
  virtual void chunk_parsed() {}

  // Body bytes handed to append_impl since the writer was installed for the current command.
  std::uint64_t written() const { return written_; }

 private:
  friend class text_protocol_parser;

  std::uint64_t written_ = 0;
};

}  // namespace proto
}  // namespace io
