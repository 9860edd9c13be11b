#pragma once

#include <boost/filesystem/path.hpp>

// Two processes on one repository would download into, delete and hard-link each other's files. One process holds an
// exclusive lock on the root directory itself for as long as it uses the repository: removing a file there (an
// operator's rm, a cleaner of the temporary directory) frees nothing. The kernel drops the lock with the process,
// however it ends, so a crash leaves nothing to clean up.
namespace cache {

// The file in the repository root that names the holder for the operator and for a refused second start; the lock
// does not depend on it. The scan ignores it as it ignores every file at that level.
constexpr const char* root_lock_name = "velmod-proxy.lock";

class root_lock_t {
 public:
  // Holds nothing.
  root_lock_t() = default;
  // Takes the lock of root, which must exist, and writes our process id into the lock file for the operator. Fails
  // with cache_error "cannot use repository root <root>, because process <pid> holds it" when another holder has it,
  // be it another process or another lock of this one.
  explicit root_lock_t(const boost::filesystem::path& root);
  ~root_lock_t();
  root_lock_t(root_lock_t&& other) noexcept;
  root_lock_t& operator=(root_lock_t&& other) noexcept;
  root_lock_t(const root_lock_t&) = delete;
  root_lock_t& operator=(const root_lock_t&) = delete;

 private:
  // The open root directory, which holds the lock; -1 when nothing is held.
  int fd_ = -1;
};

}  // namespace cache
