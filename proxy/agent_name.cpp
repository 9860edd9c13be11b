/*
 * Turns an accepted socket of any variant type into its peer's endpoint text by visiting the
 * variant with one templated visitor.
 */
#include "proxy/agent_name.h"

#include <boost/system/error_code.hpp>
#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>

#include "io/detail/endpoint_variant.h"

namespace {

struct peer_text : boost::static_visitor<std::string> {
  template <typename Socket>
  std::string operator()(const boost::shared_ptr<Socket>& socket) const {
    if (!socket) return "<noname>";
    boost::system::error_code error;
    // The error_code overload does not throw, so a peer already gone yields "<noname>".
    const typename Socket::endpoint_type peer = socket->remote_endpoint(error);
    return error ? "<noname>" : io::detail::to_string(peer);
  }
};

}  // namespace

std::string agent_name_of(const io::stream_socket_variant& socket) {
  return boost::apply_visitor(peer_text(), socket);
}
