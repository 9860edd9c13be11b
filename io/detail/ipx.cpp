/*
 * Supplies the default IPX address, the resize error and the text form of the emulated SPX and IPX
 * endpoints. to_string writes "spx/" or "ipx/" and then appends the address through
 * format_address. format_address prints the network and node bytes in hexadecimal and the socket
 * in decimal.
 */
#include "io/detail/ipx.h"

#include <cstdio>

#include "kern/exception.h"

namespace io::detail::ipx {

win::sockaddr_ipx_t default_address() {
  // Value-initialised, so network and node bytes are all zero before the family and socket are
  // set.
  win::sockaddr_ipx_t address{};
  address.sa_family = win::af_ipx;
  address.sa_socket = default_socket;
  return address;
}

void throw_not_resizeable() {
  THROW_BUG("IPX endpoint is not resizeable");
}

void format_address(const win::sockaddr_ipx_t& address, std::string& out) {
  const auto& net = address.sa_netnum;
  const auto& node = address.sa_nodenum;
  char text[256];
  int length = std::snprintf(text, sizeof text, "%02x%02x%02x%02x.%02x%02x%02x%02x%02x%02x:%u", net[0], net[1], net[2],
                             net[3], node[0], node[1], node[2], node[3], node[4], node[5], unsigned{address.sa_socket});
  // length is the count that snprintf reports. The fixed-width format yields at most 27
  // characters, well inside the buffer.
  out.append(text, static_cast<std::size_t>(length));
}

}  // namespace io::detail::ipx

namespace io::detail {

namespace {

template <typename P>
std::string ipx_text(const char* kind, const ipx::basic_endpoint<P>& endpoint) {
  std::string text(kind);
  text += '/';
  ipx::format_address(endpoint, text);
  return text;
}

}  // namespace

std::string to_string(const ipx::spx::endpoint& endpoint) {
  return ipx_text("spx", endpoint);
}
std::string to_string(const ipx::ipx::endpoint& endpoint) {
  return ipx_text("ipx", endpoint);
}

}  // namespace io::detail
