/*
 * Declares the visitors that config.cpp passes to boost::apply_visitor. Each overload set must
 * cover every alternative its variant can hold, or that call will not compile.
 */
#pragma once

// The "[Config/Spec]" lines at DEBUG that show how each listen and forward text of the configuration was read.

#include <boost/variant/static_visitor.hpp>

#include "io/detail/endpoint_variant.h"
#include "io/detail/server_descriptor.h"

// Has one overload per listen descriptor kind. A new kind needs an overload here and in
// config_spec_log.cpp.
struct log_server_spec : boost::static_visitor<void> {
  void operator()(const io::ip_server_descriptor& descriptor) const;
  void operator()(const io::ipx_server_descriptor& descriptor) const;
  void operator()(const io::netbios_server_descriptor& descriptor) const;
};

// Covers stream and datagram endpoints of three families, one overload for each client endpoint
// type.
struct log_client_spec : boost::static_visitor<void> {
  void operator()(const boost::asio::ip::tcp::endpoint& endpoint) const;
  void operator()(const io::detail::ipx::spx::endpoint& endpoint) const;
  void operator()(const io::detail::netbios::nbs::endpoint& endpoint) const;
  void operator()(const boost::asio::ip::udp::endpoint& endpoint) const;
  void operator()(const io::detail::ipx::ipx::endpoint& endpoint) const;
  void operator()(const io::detail::netbios::nbd::endpoint& endpoint) const;
};
