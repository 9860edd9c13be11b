#include "proxy/protocol_announcement.h"

#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <unordered_set>

#include "io/proto/params.h"
#include "proxy/proxy_connection.h"

void note_protocol_announcement(proxy_connection_t& connection, const std::vector<std::string>& params) {
  if (params.size() < 3) return;
  const std::int32_t major = boost::lexical_cast<std::int32_t>(params[0]);
  const std::int32_t minor = boost::lexical_cast<std::int32_t>(params[1]);
  connection.lower_version(major, minor);
  // Exact items: "comp" is not "COMP". A flag once cleared stays clear.
  const std::unordered_set<std::string> filters = io::proto::parse_filter_list(params[2]);
  if (!filters.count("COMP")) connection.comp_allowed = false;
  if (!filters.count("CRYPT")) connection.crypt_allowed = false;
}
