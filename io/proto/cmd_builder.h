#pragma once

#include <atomic>
#include <boost/iostreams/device/mapped_file.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/request_queue.h"

namespace io {
namespace proto {

// Builds one outgoing command of the text protocol, everything but the sequence number that the text layer puts in
// front: "NAME[ N| T<length>][ param...]\r\n" and, for a non-empty body, the body and "\r\n". Used once.
class cmd_builder_t : boost::noncopyable {
 public:
  typedef request_queue::callback_type completion_type;

  // With has_body the header carries a body marker even for an empty body (" N"). The completion runs when the
  // request carrying the command's last bytes is released: with true only after those bytes were written. The name
  // goes out byte for byte, a NUL included: a relayed name is never cut short.
  cmd_builder_t(std::string name, bool has_body, completion_type completion = completion_type());

  // One blank and the value's text; with quote the text is %-quoted first, so any bytes make one word.
  cmd_builder_t& param(const std::string& value, bool quote = true);
  cmd_builder_t& param(std::uint32_t value, bool quote = true);
  cmd_builder_t& param(std::uint64_t value, bool quote = true);
  cmd_builder_t& param(const std::atomic<std::uint64_t>& value, bool quote = true);
  // One blank and the bytes as they are: the parameter text of a command being relayed.
  cmd_builder_t& raw_params(const char* text, std::size_t size);

  // Each form appends to the body in call order; the queue form takes the queue's requests.
  cmd_builder_t& body(request_queue&& data);
  cmd_builder_t& body(const boost::shared_ptr<boost::iostreams::mapped_file>& file);
  cmd_builder_t& body(const std::string& text);

  request_queue finish();

 private:
  std::string header_;
  std::string params_;
  bool has_body_;
  request_queue body_;
  completion_type completion_;
};

}  // namespace proto
}  // namespace io
