#pragma once

// SPX streams and IPX datagrams, shaped for Boost.Asio's sockets and carried over IPv4 loopback (io/detail/emu.h).
// Light on purpose: only Asio's forward declarations are pulled in.

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ts/netfwd.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/detail/emu.h"

namespace io::detail::ipx {

constexpr std::uint16_t default_socket = 2371;

template <typename P>
class basic_endpoint;

// What the library opens is the carrier (TCP over IPv4); windows_* keep the numbers of the emulated protocol.
// socket and acceptor keep the library's default executor, as tcp's do; the program's own are bound to its loop
// (io/detail/loop_sockets.h), which this light header cannot name.
class spx {
 public:
  using endpoint = basic_endpoint<spx>;
  using socket = boost::asio::basic_stream_socket<spx>;
  using acceptor = boost::asio::basic_socket_acceptor<spx>;
  static constexpr emu::carrier_kind carrier = emu::carrier_kind::stream;

  int family() const { return AF_INET; }
  int type() const { return SOCK_STREAM; }
  int protocol() const { return IPPROTO_TCP; }
  static constexpr int windows_family() { return win::af_ipx; }
  static constexpr int windows_type() { return win::sock_stream; }
  static constexpr int windows_protocol() { return win::nsproto_spx; }

  friend bool operator==(const spx&, const spx&) { return true; }
  friend bool operator!=(const spx&, const spx&) { return false; }
};

class ipx {
 public:
  using endpoint = basic_endpoint<ipx>;
  using socket = boost::asio::basic_datagram_socket<ipx>;
  static constexpr emu::carrier_kind carrier = emu::carrier_kind::datagram;

  int family() const { return AF_INET; }
  int type() const { return SOCK_DGRAM; }
  int protocol() const { return IPPROTO_UDP; }
  static constexpr int windows_family() { return win::af_ipx; }
  static constexpr int windows_type() { return win::sock_dgram; }
  static constexpr int windows_protocol() { return win::nsproto_ipx; }

  friend bool operator==(const ipx&, const ipx&) { return true; }
  friend bool operator!=(const ipx&, const ipx&) { return false; }
};

// Family 6, network 00000000, node 000000000000, socket 2371.
win::sockaddr_ipx_t default_address();

[[noreturn]] void throw_not_resizeable();

// The value is the Windows-shaped address; the library only ever sees the sockaddr_in it maps to, which is kept
// in step with every change so that reading data() from several threads writes nothing.
template <typename P>
class basic_endpoint {
 public:
  using protocol_type = P;
  using data_type = sockaddr;

  basic_endpoint() : basic_endpoint(default_address()) {}
  explicit basic_endpoint(const win::sockaddr_ipx_t& address) { set_address(address); }
  // The stream and datagram endpoints hold the same address; only its carrier differs (node 0).
  template <typename Q>
  explicit basic_endpoint(const basic_endpoint<Q>& other) : basic_endpoint(other.address()) {}

  P protocol() const { return P(); }

  const win::sockaddr_ipx_t& address() const { return address_; }
  void set_address(const win::sockaddr_ipx_t& address) {
    address_ = address;
    carrier_ = emu::ipx_to_inet(address_, P::carrier);
  }
  std::uint16_t socket_number() const { return address_.sa_socket; }
  void set_socket_number(std::uint16_t number) {
    win::sockaddr_ipx_t address = address_;
    address.sa_socket = number;
    set_address(address);
  }

  data_type* data() { return reinterpret_cast<data_type*>(&carrier_); }
  const data_type* data() const { return reinterpret_cast<const data_type*>(&carrier_); }
  std::size_t size() const { return sizeof carrier_; }
  std::size_t capacity() const { return sizeof carrier_; }
  // The system has just written data(); read the address back from the carrier.
  void resize(std::size_t n) {
    if (n != sizeof carrier_) throw_not_resizeable();
    set_address(emu::ipx_from_inet(carrier_));
  }

  friend bool operator==(const basic_endpoint& a, const basic_endpoint& b) { return a.address_ == b.address_; }
  friend bool operator!=(const basic_endpoint& a, const basic_endpoint& b) { return !(a == b); }
  friend bool operator<(const basic_endpoint& a, const basic_endpoint& b) { return a.address_ < b.address_; }

 private:
  win::sockaddr_ipx_t address_;
  sockaddr_in carrier_;
};

// Appends "nnnnnnnn.nnnnnnnnnnnn:socket" (lower-case hexadecimal, decimal socket as stored).
void format_address(const win::sockaddr_ipx_t& address, std::string& out);
template <typename P>
void format_address(const basic_endpoint<P>& endpoint, std::string& out) {
  format_address(endpoint.address(), out);
}

}  // namespace io::detail::ipx

namespace io::detail {

std::string to_string(const ipx::spx::endpoint& endpoint);
std::string to_string(const ipx::ipx::endpoint& endpoint);

}  // namespace io::detail
