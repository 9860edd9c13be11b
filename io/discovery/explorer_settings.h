#pragma once

// How a probe of one datagram endpoint runs: a plain record, copied into every explorer.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <string>

namespace io::discovery::explorer {

struct settings {
  // Wait after each request before the next one goes out or the probe ends.
  boost::posix_time::time_duration timeout = boost::posix_time::seconds(3);
  // Requests one probe sends; 0 is refused.
  std::uint32_t retries = 3;
  // The first answer ends the probe.
  bool stop_on_first_answer = true;
  // The request datagram's bytes; empty asks any server to answer.
  std::string request;
};

// Every field; a field added above belongs here too.
inline bool operator==(const settings& a, const settings& b) {
  return a.timeout == b.timeout && a.retries == b.retries && a.stop_on_first_answer == b.stop_on_first_answer &&
         a.request == b.request;
}

}  // namespace io::discovery::explorer
