#include "io/proto/cmd_builder.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <utility>

#include "kern/exception.h"
#include "kern/log_escape.h"
#include "kern/quoting.h"
#include "kern/text.h"

namespace io {
namespace proto {

namespace {

const char line_end[] = "\r\n";

}  // namespace

cmd_builder_t::cmd_builder_t(std::string name, bool has_body, completion_type completion)
    : header_(std::move(name)), has_body_(has_body), completion_(std::move(completion)) {}

cmd_builder_t& cmd_builder_t::param(const std::string& value, bool quote) {
  params_ += ' ';
  if (quote)
    quote_string(value.data(), value.size(), params_);
  else
    params_ += value;
  return *this;
}

cmd_builder_t& cmd_builder_t::param(std::uint32_t value, bool quote) {
  return param(u32_to_string(value), quote);
}

cmd_builder_t& cmd_builder_t::param(std::uint64_t value, bool quote) {
  return param(u64_to_string(value), quote);
}

cmd_builder_t& cmd_builder_t::param(const std::atomic<std::uint64_t>& value, bool quote) {
  return param(static_cast<std::uint64_t>(value.load()), quote);
}

cmd_builder_t& cmd_builder_t::raw_params(const char* text, std::size_t size) {
  params_ += ' ';
  params_.append(text, size);
  return *this;
}

cmd_builder_t& cmd_builder_t::body(request_queue&& data) {
  body_.append(std::move(data));
  return *this;
}

cmd_builder_t& cmd_builder_t::body(const boost::shared_ptr<boost::iostreams::mapped_file>& file) {
  body_.append(request_queue::from_mapped_file(file, completion_type()));
  return *this;
}

cmd_builder_t& cmd_builder_t::body(const std::string& text) {
  body_.append(request_queue::from_cloned_data(text.data(), text.size(), completion_type()));
  return *this;
}

request_queue cmd_builder_t::finish() {
  const std::uint64_t body_size = body_.size();
  // Body bytes behind a header without marker would be read by the peer as the next command.
  if (!has_body_ && body_size != 0) THROW_BUG("command %s has a body but no body marker", log_escaped(header_).c_str());
  char marker[3 + std::numeric_limits<std::uint64_t>::digits10 + 1];
  std::size_t marker_size = 0;
  if (has_body_) {
    marker[0] = ' ';
    marker[1] = body_size != 0 ? 'T' : 'N';
    marker_size = body_size != 0
                      ? static_cast<std::size_t>(std::to_chars(marker + 2, std::end(marker), body_size).ptr - marker)
                      : 2;
  }

  // An announced empty body has no closing line end on the wire; requests of no bytes go along with their own
  // completions, and the command's completion rides on the request that holds its last byte.
  const std::size_t header_size = header_.size() + marker_size + params_.size() + (sizeof line_end - 1);
  // Written once into its request's own block: a relayed command is built for every one that passes.
  request_queue command =
      request_queue::uninitialised(header_size, body_size == 0 ? std::move(completion_) : completion_type());
  char* out = static_cast<char*>(command.head()->mutable_buffer().data());
  out = std::copy(header_.begin(), header_.end(), out);
  out = std::copy(marker, marker + marker_size, out);
  out = std::copy(params_.begin(), params_.end(), out);
  std::copy(line_end, line_end + sizeof line_end - 1, out);
  command.append(std::move(body_));
  if (body_size != 0)
    command.append(request_queue::from_const_data(line_end, sizeof line_end - 1, std::move(completion_)));
  return command;
}

}  // namespace proto
}  // namespace io
