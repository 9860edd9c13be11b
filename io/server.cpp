/*
 * Builds the server for whichever address family the descriptor variant holds, picking the impl
 * instantiation from that alternative's stream and datagram endpoint types.
 */
#include "io/server.h"

#include <boost/variant/apply_visitor.hpp>
#include <type_traits>

#include "io/server_impl.h"

namespace io {

boost::shared_ptr<server> server::create(boost::asio::io_context& loop, const server_descriptor_variant& descriptor,
                                         bool /*reuse_address*/) {
  TRACE_FRAME();
  return boost::apply_visitor(
      [&](const auto& family) -> boost::shared_ptr<server> {
        using family_type = std::decay_t<decltype(family)>;
        using impl_type = impl<typename family_type::stream_endpoint, typename family_type::datagram_endpoint>;
        // The impl constructor opens, binds and listens, so any failure there throws out of
        // create.
        return boost::make_shared<impl_type>(loop, family);
      },
      descriptor);
}

}  // namespace io
