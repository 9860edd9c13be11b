#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <optional>

#include "io/transport_layer.h"

namespace io {

// What the tests read off a link's transport, on its strand.
struct transport_layer_test_access {
  // Writes the link was handed, each what its layers gathered into one.
  static std::uint32_t sends(const transport_layer& transport) { return transport.sends_; }
  // TCP_NODELAY of the link's socket, as the kernel reads it back; empty without a connection.
  static std::optional<bool> no_delay(const transport_layer& transport) {
    const boost::shared_ptr<native_link> link = transport.native_connection();
    int value = 0;
    socklen_t size = sizeof value;
    if (!link || ::getsockopt(link->native_handle(), IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0) return std::nullopt;
    return value != 0;
  }
};

}  // namespace io
