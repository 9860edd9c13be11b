// The server spec grammar: comma-separated "key(value)" clauses of a listen endpoint.

#include <boost/asio/io_context.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "io/detail/endpoint_variant.h"
#include "io/detail/spec_parse_error.h"
#include "io/detail/spec_parser.h"

namespace {

// Prints every endpoint of a descriptor, as the configuration's log lines do.
struct print_descriptor : boost::static_visitor<std::string> {
  template <typename Descriptor>
  std::string operator()(const Descriptor& descriptor) const {
    std::string text = descriptor.name + " " + io::detail::to_string(descriptor.local);
    if (descriptor.discovery) {
      text += " " + io::detail::to_string(descriptor.discovery->endpoint);
      if (descriptor.discovery->multicast_group)
        text += " " + io::detail::to_string(*descriptor.discovery->multicast_group);
    }
    return text;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context service;
  const std::string spec(reinterpret_cast<const char*>(data), size);
  try {
    const io::server_descriptor_variant descriptor = io::parse_server_spec(service, spec);
    if (boost::apply_visitor(print_descriptor(), descriptor).empty()) fuzz::fail("a descriptor prints as nothing");
  } catch (const io::spec_parse_error_shell_t&) {
  } catch (const boost::bad_lexical_cast&) {
  }
  return 0;
}
