#include "io/detail/ip.h"

#include <sstream>

namespace io::detail {

namespace {

template <typename Endpoint>
std::string ip_text(const char* kind, const Endpoint& endpoint) {
  std::ostringstream text;
  text << kind << '/' << endpoint;
  return text.str();
}

}  // namespace

std::string to_string(const boost::asio::ip::tcp::endpoint& endpoint) {
  return ip_text("tcp", endpoint);
}
std::string to_string(const boost::asio::ip::udp::endpoint& endpoint) {
  return ip_text("udp", endpoint);
}

}  // namespace io::detail
