/*
 * Defines the probe entry point: explore builds an explore_context for the socket's datagram kind
 * and starts it. The explicit instantiations below let callers link against the three socket kinds
 * without seeing the template's body or the context's code.
 */
#include "io/discovery/explorer.h"

#include <boost/asio/ip/udp.hpp>

#include "io/detail/ipx.h"
#include "io/detail/loop_sockets.h"
#include "io/detail/netbios.h"
#include "io/discovery/detail/explore_context.h"

namespace io::discovery::explorer {

template <typename S>
void explore(boost::asio::io_context& loop, const settings& options, const boost::shared_ptr<S>& socket,
             const typename S::endpoint_type& target, const found_handler& found, const done_handler& done) {
  // From here on the pending wait holds the probe.
  detail::explore_context<S>::create(loop, options, socket, target, found, done)->start();
}

// Each socket kind the discovery layer probes needs a line here; a call for any other type
// compiles but finds no definition when linking.
template void explore<datagram_socket_t<boost::asio::ip::udp>>(
    boost::asio::io_context&, const settings&, const boost::shared_ptr<datagram_socket_t<boost::asio::ip::udp>>&,
    const boost::asio::ip::udp::endpoint&, const found_handler&, const done_handler&);
template void explore<datagram_socket_t<io::detail::ipx::ipx>>(
    boost::asio::io_context&, const settings&, const boost::shared_ptr<datagram_socket_t<io::detail::ipx::ipx>>&,
    const io::detail::ipx::ipx::endpoint&, const found_handler&, const done_handler&);
template void explore<datagram_socket_t<io::detail::netbios::nbd>>(
    boost::asio::io_context&, const settings&, const boost::shared_ptr<datagram_socket_t<io::detail::netbios::nbd>>&,
    const io::detail::netbios::nbd::endpoint&, const found_handler&, const done_handler&);

}  // namespace io::discovery::explorer
