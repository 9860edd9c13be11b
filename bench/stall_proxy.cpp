/*
 * Builds the proxy under test with its one forward aimed at the bench's own loopback acceptor, so
 * each agent that joins brings a server link the bench accepts; join then drives the handshake
 * through the proxy from both blocking peers and keeps the pair until the proxy goes.
 */
#include "bench/stall_proxy.h"

#include <poll.h>

#include <boost/make_shared.hpp>
#include <boost/variant/get.hpp>
#include <stdexcept>
#include <string>

#include "io/detail/endpoint_variant.h"
#include "proxy/cache.h"
#include "proxy/config.h"
#include "proxy/listener.h"

namespace bench {

namespace {

using boost::asio::ip::tcp;

// The program's own periods; the bench sets only the clean period.
constexpr std::chrono::seconds unload_period{600};
constexpr std::chrono::seconds handshake_time{10};

void expect(stall_peer& peer, const std::string& wanted, stall_peer::deadline_t deadline) {
  std::string got;
  if (!peer.line(got, deadline) || got != wanted)
    throw std::runtime_error("the proxy relayed \"" + got + "\" where \"" + wanted + "\" was due");
}

}  // namespace

// Port 0 lets the system pick free ports for both the acceptor and the listener; the forward reads
// the acceptor's actual port back.
stall_proxy::stall_proxy(const boost::filesystem::path& root, std::chrono::seconds clean_period)
    : servers_(sockets_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), pool_(2, "thr") {
  cache_ = cache::cache_t::create(pool_.io_service(), root, unload_period, clean_period);
  config_t::listen_t listen;
  io::ip_server_descriptor descriptor;
  descriptor.local = tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0);
  listen.server = descriptor;
  // The only forward is servers_, so the server link the listener opens for an agent arrives on
  // the bench's acceptor.
  listen.forwards.set_capacity(1);
  listen.forwards.push_back("127.0.0.1:" + std::to_string(servers_.local_endpoint().port()));
  listener_ = boost::make_shared<listener_t>(pool_.io_service(), listen, cache_);
  listener_->start_accept();
}

stall_proxy::~stall_proxy() {
  listener_.reset();
  if (cache_) cache_->stop();
}

stall_pair& stall_proxy::join() {
  auto pair = std::make_unique<stall_pair>(sockets_);
  pair->agent.socket.connect(boost::get<tcp::endpoint>(listener_->local_endpoint()));
  const stall_peer::deadline_t deadline = std::chrono::steady_clock::now() + handshake_time;
  // The acceptor turns readable when a connection is pending; it is polled for up to
  // handshake_time (10000 ms), so a proxy that never dials the forward throws instead of blocking
  // in accept.
  pollfd waited{servers_.native_handle(), POLLIN, 0};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(handshake_time).count();
  if (::poll(&waited, 1, static_cast<int>(left)) != 1) throw std::runtime_error("the proxy opened no server link");
  servers_.accept(pair->server.socket);
  // Each peer numbers from 0: the agent's "0 PROTOCOL 3 0 NONE" must reach the server unchanged,
  // and the server's PROTOCOL and AUTHORIZE OK go out as 0 and 1 and must reach the agent numbered
  // the same.
  const std::string protocol = "PROTOCOL 3 0 NONE\r\n";
  if (!pair->agent.sends(protocol, deadline)) throw std::runtime_error("the proxy took no handshake");
  expect(pair->server, "0 " + protocol, deadline);
  if (!pair->server.sends(protocol, deadline) || !pair->server.sends("AUTHORIZE OK\r\n", deadline))
    throw std::runtime_error("the proxy took no authorisation");
  expect(pair->agent, "0 " + protocol, deadline);
  expect(pair->agent, "1 AUTHORIZE OK\r\n", deadline);
  // Held by unique_ptr so the returned reference stays valid when later joins grow pairs_.
  pairs_.push_back(std::move(pair));
  return *pairs_.back();
}

}  // namespace bench
