#pragma once

// The discovery responder of a listen endpoint: a datagram socket on the discovery endpoint that answers requests
// naming this server (or no server at all) with the server name, so that agents and other proxies find it.

#include <boost/asio/ts/netfwd.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "io/detail/endpoint_variant.h"
#include "io/detail/server_descriptor.h"

namespace io::discovery {

class server : boost::noncopyable {
 public:
  // Gets the request's bytes and an empty answer; true sends the answer back to the sender.
  using request_handler = boost::function<bool(boost::iterator_range<const char*> request, std::vector<char>& answer)>;

  // Bound and listening on return (joined to the group when one is given); socket, bind and join failures throw
  // boost::system::system_error. server_name is in the local code page; answers carry it in UTF-8.
  // multicast_interface picks the interface of an IPv4 group join; unspecified lets the system choose.
  static boost::shared_ptr<server> create(boost::asio::io_context& loop, const discovery_descriptor_variant& descriptor,
                                          const char* server_name,
                                          const boost::asio::ip::address_v4& multicast_interface = {});

  // Bytes of all requests received, answered or not.
  virtual std::uint64_t bytes_received() const = 0;
  // Bytes of all answers sent.
  virtual std::uint64_t bytes_sent() const = 0;
  // Where the socket is bound, with the port the system chose when the descriptor asked for port 0. A responder
  // with a group is bound to the any-address of its family, yet names its configured address here.
  virtual endpoint_variant local_endpoint() const = 0;

  // Leaves the group (a failure is logged), then closes the socket; a pending receive then reaches no one.
  virtual ~server() = default;
};

// An empty request, or one equal to name with ASCII letters folded, is answered with name.
bool match_server_name(const std::string& name, boost::iterator_range<const char*> request, std::vector<char>& answer);

}  // namespace io::discovery
