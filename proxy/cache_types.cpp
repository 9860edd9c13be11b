/*
 * Defines equality for list keys and announced files, plus a file hash over the same three fields
 * equality compares, so equal files always hash alike.
 */
#include "proxy/cache_types.h"

#include <boost/functional/hash.hpp>

namespace cache {

bool operator==(const repo_key_t& a, const repo_key_t& b) {
  return a.name == b.name && a.revision == b.revision && a.platform == b.platform;
}

bool operator==(const file_info_t& a, const file_info_t& b) {
  return a.name == b.name && a.size == b.size && a.md5 == b.md5;
}

std::size_t hash_value(const file_info_t& info) {
  std::size_t seed = 0;
  boost::hash_combine(seed, info.name);
  boost::hash_combine(seed, info.size);
  boost::hash_combine(seed, info.md5);
  return seed;
}

}  // namespace cache
