/*
 * Reads a peer's PROTOCOL announcement into its connection: the parameters are unquoted, the first
 * two are taken as major and minor version, and the third is taken as a filter list that narrows
 * the filters the pair allows.
 */
#include "proxy/protocol_announcement.h"

#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "io/proto/params.h"
#include "proxy/proxy_connection.h"

void note_protocol_announcement(const boost::shared_ptr<proxy_connection_t>& connection,
                                const io::proto::params_range& params) {
  const std::vector<std::string> decoded = io::proto::parse_params(params);
  if (decoded.size() < 3 || !connection) return;
  const std::int32_t major = boost::lexical_cast<std::int32_t>(decoded[0]);
  const std::int32_t minor = boost::lexical_cast<std::int32_t>(decoded[1]);
  // The pair keeps the lower of the two versions, and major counts before minor: with 3.1 kept and
  // 2.9 announced, 2.9 stays.
  connection->lower_version(major, minor);
  // Exact items: "comp" is not "COMP". A flag once cleared stays clear.
  const std::unordered_set<std::string> filters = io::proto::parse_filter_list(decoded[2]);
  if (!filters.count("COMP")) connection->comp_allowed = false;
  if (!filters.count("CRYPT")) connection->crypt_allowed = false;
}
