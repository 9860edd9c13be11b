// The client spec grammar: "word/address" of the forward addresses.

#include <boost/asio/io_context.hpp>
#include <boost/lexical_cast.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "io/detail/endpoint_variant.h"
#include "io/detail/spec_parse_error.h"
#include "io/detail/spec_parser.h"

namespace {

// False for a text the grammar refuses, with either of the errors it refuses texts with.
bool parse(boost::asio::io_context& service, const std::string& spec, io::endpoint_list& endpoints) {
  try {
    endpoints = io::parse_client_spec(service, spec);
    return true;
  } catch (const io::spec_parse_error_shell_t&) {
  } catch (const boost::bad_lexical_cast&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context service;
  const std::string spec(reinterpret_cast<const char*>(data), size);
  io::endpoint_list endpoints;
  if (!parse(service, spec, endpoints)) return 0;
  // The text of a parsed endpoint is itself a client spec, which reads back as the same text. A NetBIOS name shows
  // up to its first blank or NUL byte only, so a spec with either does not read back.
  if (spec.find_first_of(std::string(" \0", 2)) != std::string::npos) return 0;
  for (const io::endpoint_variant& endpoint : endpoints) {
    const std::string text = io::detail::to_string(endpoint);
    io::endpoint_list again;
    if (!parse(service, text, again)) fuzz::fail("the text of a parsed endpoint is refused");
    if (again.size() != 1 || io::detail::to_string(again.front()) != text)
      fuzz::fail("the text of a parsed endpoint reads back differently");
  }
  return 0;
}
