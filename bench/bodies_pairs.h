#pragma once

// Pairs through the program under test: an agent connected to it and the server link it opens for that agent,
// accepted here. Every wait has a deadline, so a program that stops accepting or forwarding cannot hold the bench.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/noncopyable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/stall_wire.h"

namespace bench {

struct body_pair {
  explicit body_pair(boost::asio::io_context& io) : agent(io), server(io) {}
  stall_peer agent;
  stall_peer server;
};

class body_pairs : boost::noncopyable {
 public:
  body_pairs(std::uint16_t proxy_port, std::uint16_t server_port);
  ~body_pairs();

  // A new agent and its server link; authorised ("PROTOCOL" both ways, "AUTHORIZE OK") when asked. Throws
  // std::runtime_error when the program does not open the server link or the pair does not authorise in time.
  body_pair& add(bool authorise);
  std::size_t size() const { return pairs_.size(); }

  // The header of a body of size bytes, numbered as the peer's next command.
  static std::string header(stall_peer& peer, const std::string& name, std::uint64_t size);
  // The two halves of add's authorisation, for a pair that talks between them: "PROTOCOL" both ways, then the
  // server's "AUTHORIZE OK" read by the agent after whatever the program relayed meanwhile. False past the deadline.
  static bool negotiate(body_pair& pair, stall_peer::deadline_t deadline);
  static bool authorise(body_pair& pair, stall_peer::deadline_t deadline);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor servers_;
  const boost::asio::ip::tcp::endpoint proxy_;
  std::vector<std::unique_ptr<body_pair>> pairs_;
};

// Whether the peer has ended or reset the socket, looked at without waiting and without taking a byte.
bool ended(int fd);
// Whether either link of the pair has ended; how many of the pairs have.
bool ended(body_pair& pair);
std::size_t ended(const std::vector<body_pair*>& pairs);

}  // namespace bench
