#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <string>

#include "kern/md5.h"
#include "support/eventually.h"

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

inline bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Another writer's change that keeps what size and times show: bytes of the same size written over path's, and its
// modification time put back. First waits until the file system's clock has moved past path's change time, which a
// write within the same tick would not.
inline bool rewrite_in_place(const boost::filesystem::path& path, const std::string& bytes) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return false;
  const boost::filesystem::path probe = path.parent_path().parent_path() / "clock-probe";
  const bool moved_on = test_support::eventually([&] {
    write_file(probe, "tick");
    struct stat now {};
    return ::lstat(probe.c_str(), &now) == 0 && later(now.st_ctim, before.st_ctim);
  });
  boost::filesystem::remove(probe);
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (!moved_on || fd < 0) return false;
  const timespec times[2] = {before.st_atim, before.st_mtim};
  const bool written =
      ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) && ::futimens(fd, times) == 0;
  ::close(fd);
  return written;
}

}  // namespace cache_test
