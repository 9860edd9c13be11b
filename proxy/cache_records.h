#pragma once

#include <cstdint>
#include <string>

namespace cache {

// One announced file list as one agent sees it.
struct repo_key_t {
  std::string name;
  std::uint64_t revision = 0;
  // The connection's platform; selects that platform's list of the announced one.
  std::string platform;
};

inline bool operator==(const repo_key_t& a, const repo_key_t& b) {
  return a.name == b.name && a.revision == b.revision && a.platform == b.platform;
}
inline bool operator!=(const repo_key_t& a, const repo_key_t& b) {
  return !(a == b);
}

// One file of an announced list; name may hold "/".
struct file_info_t {
  std::string name;
  std::uint64_t size = 0;
  // Hexadecimal text as announced, compared byte for byte.
  std::string md5;
};

inline bool operator==(const file_info_t& a, const file_info_t& b) {
  return a.name == b.name && a.size == b.size && a.md5 == b.md5;
}
inline bool operator!=(const file_info_t& a, const file_info_t& b) {
  return !(a == b);
}

}  // namespace cache
