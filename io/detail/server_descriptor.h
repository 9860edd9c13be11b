#pragma once

// The parsed form of one listen endpoint: where the accepting server listens, and whether and where a discovery
// responder answers beside it with the server name. Plain values: a copy shares nothing.

#include <boost/optional.hpp>
#include <boost/variant/variant.hpp>
#include <string>

#include "io/detail/ip.h"
#include "io/detail/ipx.h"
#include "io/detail/netbios.h"

namespace io {

template <typename D>
struct discovery_descriptor {
  // Where the responder receives requests.
  D endpoint;
  // A group the responder joins beside its endpoint; only the IP family has one, on the listener's port.
  boost::optional<D> multicast_group;
};

namespace detail {

// The datagram endpoint beside a stream endpoint of the same family. A NetBIOS responder starts on protocol 0:
// whoever wants the listener's LANA there copies it afterwards.
inline boost::asio::ip::udp::endpoint discovery_endpoint_of(const boost::asio::ip::tcp::endpoint& local) {
  return boost::asio::ip::udp::endpoint(local.address(), local.port());
}
inline ipx::ipx::endpoint discovery_endpoint_of(const ipx::spx::endpoint& local) {
  return ipx::ipx::endpoint(local);
}
inline netbios::nbd::endpoint discovery_endpoint_of(const netbios::nbs::endpoint& local) {
  return netbios::nbd::endpoint(local.address(), 0);
}

}  // namespace detail

template <typename S, typename D>
struct server_descriptor {
  using stream_endpoint = S;
  using datagram_endpoint = D;

  server_descriptor() = default;
  server_descriptor(const server_descriptor&) = default;
  server_descriptor(server_descriptor&&) = default;
  server_descriptor& operator=(const server_descriptor&) = default;
  server_descriptor& operator=(server_descriptor&&) = default;
  virtual ~server_descriptor() = default;

  // An empty value keeps the name there is.
  void set_name(const std::string& value) {
    if (!value.empty()) name = value;
  }

  // A discovery part beside the local endpoint as it is now, without a group; replaces any earlier one.
  void enable_discovery() { discovery = discovery_descriptor<D>{detail::discovery_endpoint_of(local), boost::none}; }

  // What the discovery responder answers with.
  std::string name = detail::default_server_name;
  // Where the accepting server listens.
  S local;
  // Present when a discovery responder runs for this listener.
  boost::optional<discovery_descriptor<D>> discovery;
};

using ip_server_descriptor = server_descriptor<boost::asio::ip::tcp::endpoint, boost::asio::ip::udp::endpoint>;
using ipx_server_descriptor = server_descriptor<detail::ipx::spx::endpoint, detail::ipx::ipx::endpoint>;
using netbios_server_descriptor = server_descriptor<detail::netbios::nbs::endpoint, detail::netbios::nbd::endpoint>;

// 0 IP (tcp, udp), 1 IPX (spx, ipx), 2 NetBIOS (nbs, nbd); a default value holds the default IP descriptor.
using server_descriptor_variant =
    boost::variant<ip_server_descriptor, ipx_server_descriptor, netbios_server_descriptor>;

// 0 udp, 1 ipx, 2 nbd: the discovery part as the responder takes it.
using discovery_descriptor_variant = boost::variant<discovery_descriptor<boost::asio::ip::udp::endpoint>,
                                                    discovery_descriptor<detail::ipx::ipx::endpoint>,
                                                    discovery_descriptor<detail::netbios::nbd::endpoint>>;

}  // namespace io
