#pragma once

// Probes one datagram endpoint (udp, ipx or nbd) for servers: sends the discovery request a fixed number of times,
// reports every answer's sender as a stream endpoint of the same family, then reports its own end.

#include <boost/asio/ts/netfwd.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "io/detail/endpoint_variant.h"
#include "io/discovery/explorer_settings.h"

namespace io::discovery::explorer {

// One answer.
struct record {
  // The answer's sender in the stream kind of its family: where the server accepts connections.
  stream_endpoint_variant endpoint;
  // From the probe's start to this answer.
  boost::posix_time::time_duration elapsed;
  // As received, not examined.
  std::string answer;
};

using found_handler = boost::function<void(const record&)>;
using done_handler = boost::function<void(const boost::system::error_code&)>;

// Starts a probe of target over socket (open, unbound). The first request is sent before the call returns.
// found runs once per answer, one answer at a time and in order; done runs exactly once at the end, after the
// last found call has returned; both on I/O threads, never inside this call. Throws (the broadcast option
// refused, retries 0, the first send failing) without ever calling either. Instantiated for the udp, ipx and nbd
// datagram sockets of io/detail/loop_sockets.h.
template <typename S>
void explore(boost::asio::io_context& loop, const settings& options, const boost::shared_ptr<S>& socket,
             const typename S::endpoint_type& target, const found_handler& found, const done_handler& done);

}  // namespace io::discovery::explorer
