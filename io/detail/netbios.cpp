/*
 * Supplies the default NetBIOS address, the resize error and the text form of session (nbs) and
 * datagram (nbd) endpoints. The text is the kind, '/', the name up to its first blank, the port
 * byte and the LANA. A default endpoint gives "nbs/velmo:23:0".
 */
#include "io/detail/netbios.h"

#include <cstdio>
#include <cstring>

#include "kern/exception.h"

namespace io::detail {

namespace netbios {

namespace {

constexpr std::size_t name_length = 15;

}  // namespace

win::sockaddr_nb_t default_address() {
  win::sockaddr_nb_t address{};
  address.snb_family = win::af_netbios;
  address.snb_type = 0;
  // Blanks are written first so that a name shorter than 15 bytes ends padded. Only the name's
  // characters are copied, not its terminator.
  std::memset(address.snb_name, ' ', name_length);
  std::memcpy(address.snb_name, default_server_name, sizeof default_server_name - 1);
  // The byte after the 15 name bytes holds the port.
  address.snb_name[name_length] = static_cast<char>(default_port);
  return address;
}

void throw_not_resizeable() {
  THROW_BUG("netbios endpoint is not resizeable");
}

}  // namespace netbios

namespace {

template <typename P>
std::string netbios_text(const char* kind, const netbios::basic_endpoint_t<P>& endpoint) {
  const char* name = endpoint.address().snb_name;
  const void* blank = std::memchr(name, ' ', netbios::name_length);
  // With no blank, the name fills all 15 bytes and is shown whole.
  int shown = blank ? static_cast<int>(static_cast<const char*>(blank) - name) : static_cast<int>(netbios::name_length);
  // Read as unsigned char so that a port byte above 127 prints as 128 to 255, not as a negative
  // number.
  unsigned port = static_cast<unsigned char>(name[netbios::name_length]);
  // The LANA is minus the protocol number; wrap like the machine does instead of overflowing on INT32_MIN.
  auto lana = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(endpoint.protocol_number()));
  char text[256];
  int length = std::snprintf(text, sizeof text, "%s/%.*s:%d:%d", kind, shown, name, static_cast<int>(port),
                             static_cast<int>(lana));
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace

std::string to_string(const netbios::nbs::endpoint& endpoint) {
  return netbios_text("nbs", endpoint);
}
std::string to_string(const netbios::nbd::endpoint& endpoint) {
  return netbios_text("nbd", endpoint);
}

}  // namespace io::detail
