// The server spec grammar: comma-separated "key(value)" clauses of a listen endpoint.

#include <boost/asio/io_context.hpp>
#include <boost/lexical_cast.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/detail/spec_parse_error.h"
#include "io/detail/spec_parser.h"
#include "tests/io_detail/descriptor_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context service;
  const std::string spec(reinterpret_cast<const char*>(data), size);
  try {
    // Printed as the configuration's log lines print it, every endpoint of it.
    io_detail_test::describe(io::parse_server_spec(service, spec));
  } catch (const io::spec_parse_error_shell_t&) {
  } catch (const boost::bad_lexical_cast&) {
  }
  return 0;
}
