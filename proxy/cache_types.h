#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cache {

// One list as one agent sees it: the list name and revision select a repository entity, the platform one of its
// lists. The texts compare byte for byte.
struct repo_key_t {
  std::string name;
  std::uint64_t revision = 0;
  std::string platform;
};

bool operator==(const repo_key_t& a, const repo_key_t& b);
inline bool operator!=(const repo_key_t& a, const repo_key_t& b) {
  return !(a == b);
}

// One announced file. The MD5 text is compared byte for byte, so only 32 lower-case hexadecimal digits ever match a
// downloaded file.
struct file_info_t {
  std::string name;
  std::uint64_t size = 0;
  std::string md5;
};

bool operator==(const file_info_t& a, const file_info_t& b);
inline bool operator!=(const file_info_t& a, const file_info_t& b) {
  return !(a == b);
}

std::size_t hash_value(const file_info_t& info);

struct file_info_hash_t {
  std::size_t operator()(const file_info_t& info) const { return hash_value(info); }
};

}  // namespace cache
