#include "io/proto/cmd_builder.h"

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

cmd_builder_t::cmd_builder_t(std::string name, bool has_body, const completion_type& completion)
    : header_(std::move(name)), has_body_(has_body), completion_(completion) {}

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
  if (has_body_) {
    if (body_size != 0)
      header_ += " T" + u64_to_string(body_size);
    else
      header_ += " N";
  }
  header_ += params_;
  header_ += line_end;

  if (body_size == 0) {
    // An announced empty body has no closing line end on the wire; requests of no bytes go along with their own
    // completions, the command's completion rides on the header, which holds its last byte.
    request_queue command = request_queue::from_cloned_data(header_.data(), header_.size(), completion_);
    command.append(std::move(body_));
    return command;
  }
  request_queue command = request_queue::from_cloned_data(header_.data(), header_.size(), completion_type());
  command.append(std::move(body_));
  command.append(request_queue::from_const_data(line_end, sizeof line_end - 1, completion_));
  return command;
}

}  // namespace proto
}  // namespace io
