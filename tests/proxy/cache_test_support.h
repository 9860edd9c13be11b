#pragma once

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <string>

#include "kern/md5.h"

namespace cache_test {

// A fresh directory under the system's temporary directory, deleted with everything in it at the end.
class temp_dir_t {
 public:
  temp_dir_t()
      : path_(boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("velmod-cache-%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(path_);
  }
  ~temp_dir_t() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  temp_dir_t(const temp_dir_t&) = delete;
  temp_dir_t& operator=(const temp_dir_t&) = delete;

  const boost::filesystem::path& path() const { return path_; }

 private:
  boost::filesystem::path path_;
};

inline std::string md5_of(const std::string& contents) {
  md5_t hasher;
  hasher.update(lstr_t(contents.size(), contents.data()));
  hasher.finish();
  return hasher.hex_digest();
}

inline void write_file(const boost::filesystem::path& path, const std::string& contents) {
  boost::filesystem::create_directories(path.parent_path());
  std::ofstream(path.string(), std::ios::binary) << contents;
}

inline std::string read_file(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline ino_t inode_of(const boost::filesystem::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_ino;
}

}  // namespace cache_test
