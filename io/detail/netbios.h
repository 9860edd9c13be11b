#pragma once

// NetBIOS sessions and datagrams, shaped for Boost.Asio's sockets and carried over IPv4 loopback
// (io/detail/emu.h). Light on purpose: only Asio's forward declarations are pulled in.

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ts/netfwd.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/detail/emu.h"

namespace io::detail {

// The default server name, also the default NetBIOS name.
constexpr char default_server_name[] = "velmo";

namespace netbios {

constexpr std::uint8_t default_port = 23;

template <typename P>
class basic_endpoint_t;

// A NetBIOS protocol carries minus the LANA number of its adapter. On the carrier it is only remembered: the
// library opens TCP or UDP over IPv4, and windows_* keep the numbers of the emulated protocol.
template <int CarrierType, int CarrierProtocol, int WindowsType>
class lana_protocol {
 public:
  int family() const { return AF_INET; }
  int type() const { return CarrierType; }
  int protocol() const { return CarrierProtocol; }
  static constexpr int windows_family() { return win::af_netbios; }
  static constexpr int windows_type() { return WindowsType; }
  std::int32_t windows_protocol() const { return number_; }

 protected:
  lana_protocol() = default;
  explicit lana_protocol(std::int32_t number) : number_(number) {}

 private:
  std::int32_t number_ = 0;
};

// socket and acceptor keep the library's default executor, as tcp's do; the program's own are bound to its loop
// (io/detail/loop_sockets.h), which this light header cannot name.
class nbs : public lana_protocol<SOCK_STREAM, IPPROTO_TCP, win::sock_seqpacket> {
 public:
  using endpoint = basic_endpoint_t<nbs>;
  using socket = boost::asio::basic_stream_socket<nbs>;
  using acceptor = boost::asio::basic_socket_acceptor<nbs>;
  static constexpr emu::carrier_kind carrier = emu::carrier_kind::stream;

  nbs() = default;
  explicit nbs(std::int32_t number) : lana_protocol(number) {}

  friend bool operator==(const nbs& a, const nbs& b) { return a.windows_protocol() == b.windows_protocol(); }
  friend bool operator!=(const nbs& a, const nbs& b) { return !(a == b); }
};

class nbd : public lana_protocol<SOCK_DGRAM, IPPROTO_UDP, win::sock_dgram> {
 public:
  using endpoint = basic_endpoint_t<nbd>;
  using socket = boost::asio::basic_datagram_socket<nbd>;
  static constexpr emu::carrier_kind carrier = emu::carrier_kind::datagram;

  nbd() = default;
  explicit nbd(std::int32_t number) : lana_protocol(number) {}

  friend bool operator==(const nbd& a, const nbd& b) { return a.windows_protocol() == b.windows_protocol(); }
  friend bool operator!=(const nbd& a, const nbd& b) { return !(a == b); }
};

// Family 17, type 0, "velmo" padded with blanks to 15 bytes, port byte 23.
win::sockaddr_nb_t default_address();

[[noreturn]] void throw_not_resizeable();

// The value is the Windows-shaped address and the protocol number; the library only ever sees the sockaddr_in it
// maps to, which is kept in step with every change so that reading data() from several threads writes nothing.
template <typename P>
class basic_endpoint_t {
 public:
  using protocol_type = P;
  using data_type = sockaddr;

  basic_endpoint_t() : basic_endpoint_t(default_address(), 0) {}
  basic_endpoint_t(const win::sockaddr_nb_t& address, std::int32_t protocol_number)
      : protocol_number_(protocol_number) {
    set_address(address);
  }
  // Sessions and datagrams share name, port byte and protocol number.
  template <typename Q>
  explicit basic_endpoint_t(const basic_endpoint_t<Q>& other)
      : basic_endpoint_t(other.address(), other.protocol_number()) {}

  P protocol() const { return P(protocol_number_); }

  const win::sockaddr_nb_t& address() const { return address_; }
  void set_address(const win::sockaddr_nb_t& address) {
    address_ = address;
    carrier_ = emu::netbios_to_inet(address_);
  }
  // Minus the LANA number.
  std::int32_t protocol_number() const { return protocol_number_; }
  void set_protocol_number(std::int32_t number) { protocol_number_ = number; }

  data_type* data() { return reinterpret_cast<data_type*>(&carrier_); }
  const data_type* data() const { return reinterpret_cast<const data_type*>(&carrier_); }
  std::size_t size() const { return sizeof carrier_; }
  std::size_t capacity() const { return sizeof carrier_; }
  // The system has just written data(); only the address follows it, the protocol number stays.
  void resize(std::size_t n) {
    if (n != sizeof carrier_) throw_not_resizeable();
    set_address(emu::netbios_from_inet(carrier_, address_));
  }

  friend bool operator==(const basic_endpoint_t& a, const basic_endpoint_t& b) {
    return a.address_ == b.address_ && a.protocol_number_ == b.protocol_number_;
  }
  friend bool operator!=(const basic_endpoint_t& a, const basic_endpoint_t& b) { return !(a == b); }
  friend bool operator<(const basic_endpoint_t& a, const basic_endpoint_t& b) {
    if (a.address_ != b.address_) return a.address_ < b.address_;
    return a.protocol_number_ < b.protocol_number_;
  }

 private:
  win::sockaddr_nb_t address_;
  std::int32_t protocol_number_;
  sockaddr_in carrier_;
};

}  // namespace netbios

std::string to_string(const netbios::nbs::endpoint& endpoint);
std::string to_string(const netbios::nbd::endpoint& endpoint);

}  // namespace io::detail
