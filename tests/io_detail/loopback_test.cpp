/*
 * Runs IPX and NetBIOS endpoints over real loopback sockets. accepted_pair binds a listener,
 * starts an accept and a connect to the listener's reported local endpoint, then runs the event
 * loop until both finish or the time limit passes. The tests then check how the listening, peer
 * and remote endpoints print and compare. A third test sends an IPX broadcast to a listener bound
 * at node 0 and answers the sender, restarting the loop between the two exchanges.
 */
#include <gtest/gtest.h>

#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/variant/get.hpp>
#include <chrono>
#include <string>

#include "io/detail/endpoint_variant.h"
#include "io/detail/stream_socket_variant.h"
#include "tests/io_detail/addresses.h"

using io_detail_test::ipx_address;
using io_detail_test::nb_address;
namespace ipx = io::detail::ipx;
namespace netbios = io::detail::netbios;

namespace {

// Upper bound for each run_for; it only matters when a handler never fires.
constexpr auto time_limit = std::chrono::seconds(20);

// Accepts one connection from a client that connects to what the acceptor reports as its local endpoint.
template <typename Protocol>
struct accepted_pair {
  boost::asio::io_context loop;
  typename Protocol::acceptor acceptor{loop};
  // Made as the accepting server makes it, so that it can travel in the socket variant.
  boost::shared_ptr<io::stream_socket_t<Protocol>> server = boost::make_shared<io::stream_socket_t<Protocol>>(loop);
  typename Protocol::socket client{loop};
  typename Protocol::endpoint peer;
  // Both start as timed_out, so a handler that never ran within the limit reads as a failure
  // rather than as success.
  boost::system::error_code accept_error = boost::asio::error::timed_out;
  boost::system::error_code connect_error = boost::asio::error::timed_out;

  // The acceptor must listen before the connect starts. The connect targets local_endpoint()
  // rather than listen_at, so a port or socket number of 0 resolves to the one the system picked.
  // run_for returns early once both handlers have run, because no work is left.
  explicit accepted_pair(const typename Protocol::endpoint& listen_at) {
    acceptor.open(listen_at.protocol());
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor.bind(listen_at);
    acceptor.listen();
    acceptor.async_accept(*server, peer, [this](const boost::system::error_code& e) { accept_error = e; });
    client.async_connect(acceptor.local_endpoint(), [this](const boost::system::error_code& e) { connect_error = e; });
    loop.run_for(time_limit);
  }
};

}  // namespace

TEST(loopback, spx_accept_and_connect) {
  // Node 0 and socket 0 mean listening on the local machine at a socket number the system picks.
  accepted_pair<ipx::spx> pair(ipx::spx::endpoint(ipx_address("00000000", "000000000000", 0)));
  ASSERT_FALSE(pair.accept_error) << pair.accept_error.message();
  ASSERT_FALSE(pair.connect_error) << pair.connect_error.message();

  const ipx::spx::endpoint listening = pair.acceptor.local_endpoint();
  EXPECT_NE(0, listening.socket_number());
  // The listening endpoint reports node 000000000001, not the 0 it was bound with, together with
  // the picked socket number.
  EXPECT_EQ("spx/00000000.000000000001:" + std::to_string(listening.socket_number()), io::detail::to_string(listening));
  // The peer filled in by accept must equal both the client's own local endpoint and the accepted
  // socket's remote endpoint.
  EXPECT_EQ(pair.client.local_endpoint(), pair.peer);
  EXPECT_EQ(pair.peer, pair.server->remote_endpoint());

  // the accepted socket travels as the SPX alternative and carries bytes
  io::stream_socket_variant accepted = pair.server;
  EXPECT_EQ(1, accepted.which());
  boost::asio::write(pair.client, boost::asio::buffer("ping", 4));
  char received[4];
  boost::asio::read(*boost::get<boost::shared_ptr<io::stream_socket_t<ipx::spx>>>(accepted),
                    boost::asio::buffer(received));
  EXPECT_EQ("ping", std::string(received, 4));
}

TEST(loopback, netbios_session_accept_names_its_peer_by_port) {
  // "*0" is the port name of port 0: the system picks a free port, so parallel runs never collide
  accepted_pair<netbios::nbs> pair(netbios::nbs::endpoint(nb_address("*0", 0), -2));
  ASSERT_FALSE(pair.accept_error) << pair.accept_error.message();
  ASSERT_FALSE(pair.connect_error) << pair.connect_error.message();

  // The client's port is read from its IPv4 carrier. Accept names the peer with the port name "*"
  // plus that port, with NetBIOS port 0 and LANA 0.
  const unsigned client_port =
      ntohs(reinterpret_cast<const sockaddr_in*>(pair.client.local_endpoint().data())->sin_port);
  EXPECT_EQ("nbs/*" + std::to_string(client_port) + ":0:0", io::detail::to_string(pair.peer));
  EXPECT_EQ(pair.peer, pair.server->remote_endpoint());
}

TEST(loopback, ipx_broadcast_reaches_a_listener_bound_at_node_0_and_it_can_answer) {
  boost::asio::io_context loop;
  // Bound at node 0 with socket 0, so the system picks the socket number that the broadcast then
  // targets.
  ipx::ipx::socket listener(loop, ipx::ipx());
  listener.set_option(boost::asio::socket_base::reuse_address(true));
  listener.bind(ipx::ipx::endpoint(ipx_address("00000000", "000000000000", 0)));
  const std::uint16_t listen_socket = listener.local_endpoint().socket_number();
  ASSERT_NE(0, listen_socket);

  ipx::ipx::socket probe(loop, ipx::ipx());
  const ipx::ipx::endpoint broadcast(ipx_address("00000000", "ffffffffffff", listen_socket));
  // a broadcast needs SO_BROADCAST on the sending socket, as on the real network
  EXPECT_THROW(probe.send_to(boost::asio::buffer("x", 1), broadcast), boost::system::system_error);
  probe.set_option(boost::asio::socket_base::broadcast(true));
  probe.send_to(boost::asio::buffer("request", 7), broadcast);

  char request[16];
  ipx::ipx::endpoint sender;
  std::size_t request_size = 0;
  listener.async_receive_from(boost::asio::buffer(request), sender,
                              [&](const boost::system::error_code& e, std::size_t n) {
                                if (!e) request_size = n;
                              });
  // The datagram was sent before the receive started; it waits in the socket buffer until run_for
  // drives the receive.
  loop.run_for(time_limit);
  ASSERT_EQ(7u, request_size);
  // The sender is seen at node 000000000001 with the probe's picked socket number.
  EXPECT_EQ("ipx/00000000.000000000001:" + std::to_string(probe.local_endpoint().socket_number()),
            io::detail::to_string(sender));

  // Replying to the received sender endpoint shows it works as a destination.
  listener.send_to(boost::asio::buffer("answer", 6), sender);
  char answer[16];
  ipx::ipx::endpoint responder;
  std::size_t answer_size = 0;
  // run_for left the context stopped after it ran out of work. Without restart, the second run_for
  // would return at once and answer_size would stay 0.
  loop.restart();
  probe.async_receive_from(boost::asio::buffer(answer), responder,
                           [&](const boost::system::error_code& e, std::size_t n) {
                             if (!e) answer_size = n;
                           });
  loop.run_for(time_limit);
  ASSERT_EQ(6u, answer_size);
  EXPECT_EQ("ipx/00000000.000000000001:" + std::to_string(listen_socket), io::detail::to_string(responder));
}
