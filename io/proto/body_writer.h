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
  // The body is watched for silence as a body collected in memory is (a relayed one); a writer of the proxy's own
  // (a download) keeps a watch of its own.
  virtual bool stall_watched() const { return false; }

  // Body bytes handed to append_impl since the writer was installed for the current command.
  std::uint64_t written() const { return written_; }

 private:
  friend class text_protocol_parser;

  std::uint64_t written_ = 0;
};

}  // namespace proto
}  // namespace io
