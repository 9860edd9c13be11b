/*
 * Implements the two visitors that config.cpp applies to a listen's server descriptor and to each
 * endpoint of a forward text. Every overload hands its argument to one of two templates, which
 * format addresses with to_string and escape names with log_escaped. A server descriptor gives
 * three or four DEBUG lines, and a client endpoint gives one.
 */
#include "proxy/config_spec_log.h"

#include <cstring>
#include <string>

#include "kern/log_escape.h"
#include "kern/logger.h"

namespace {

// Shared by the three server descriptor overloads, whatever their socket and discovery types.
template <typename S, typename D>
void log_descriptor(const io::server_descriptor<S, D>& descriptor) {
  LOG_DEBUG("[Config/Spec] Server local endpoint is %s", io::detail::to_string(descriptor.local).c_str());
  // The check compares the text with default_server_name, so a spec that spells out the default
  // name logs the same mark as one that names none.
  const bool is_default = descriptor.name == io::detail::default_server_name;
  LOG_DEBUG("[Config/Spec] Server name is %s%s", log_escaped(descriptor.name).c_str(), is_default ? " (default)" : "");
  // With no discovery, the multicast state is not logged: three lines in all. Otherwise there are
  // four.
  if (!descriptor.discovery) {
    LOG_DEBUG("[Config/Spec] Server discovery not specified");
    return;
  }
  LOG_DEBUG("[Config/Spec] Server discovery local endpoint is %s",
            io::detail::to_string(descriptor.discovery->endpoint).c_str());
  // An unset multicast group still gets a line, so the output always shows whether it was read.
  if (descriptor.discovery->multicast_group) {
    LOG_DEBUG("[Config/Spec] Server multicast endpoint is %s",
              io::detail::to_string(*descriptor.discovery->multicast_group).c_str());
  } else {
    LOG_DEBUG("[Config/Spec] Server multicast not specified");
  }
}

template <typename E>
void log_endpoint(const E& endpoint) {
  LOG_DEBUG("[Config/Spec] Client endpoint is %s", io::detail::to_string(endpoint).c_str());
}

}  // namespace

void log_server_spec::operator()(const io::ip_server_descriptor& descriptor) const {
  log_descriptor(descriptor);
}
void log_server_spec::operator()(const io::ipx_server_descriptor& descriptor) const {
  log_descriptor(descriptor);
}
void log_server_spec::operator()(const io::netbios_server_descriptor& descriptor) const {
  log_descriptor(descriptor);
}

// There are six endpoint overloads, and each writes the same single line through log_endpoint.
void log_client_spec::operator()(const boost::asio::ip::tcp::endpoint& endpoint) const {
  log_endpoint(endpoint);
}
void log_client_spec::operator()(const io::detail::ipx::spx::endpoint& endpoint) const {
  log_endpoint(endpoint);
}
void log_client_spec::operator()(const io::detail::netbios::nbs::endpoint& endpoint) const {
  log_endpoint(endpoint);
}
void log_client_spec::operator()(const boost::asio::ip::udp::endpoint& endpoint) const {
  log_endpoint(endpoint);
}
void log_client_spec::operator()(const io::detail::ipx::ipx::endpoint& endpoint) const {
  log_endpoint(endpoint);
}
void log_client_spec::operator()(const io::detail::netbios::nbd::endpoint& endpoint) const {
  log_endpoint(endpoint);
}
