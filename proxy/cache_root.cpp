#include "proxy/cache_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <string>

#include "kern/last_error.h"
#include "proxy/cache_error.h"
#include "proxy/default_paths.h"

namespace cache {

namespace {

constexpr mode_t private_dir_mode = 0700;

// mkdir that accepts an existing directory; false with errno set otherwise.
bool make_dir(const boost::filesystem::path& dir) {
  return ::mkdir(dir.c_str(), private_dir_mode) == 0 || errno == EEXIST;
}

}  // namespace

std::string why_not_private(const struct stat& status) {
  if (status.st_uid != ::geteuid()) return "it belongs to another user";
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return "group or others may write it";
  return std::string();
}

void prepare_repo_root(const boost::filesystem::path& given) {
  // "dir/" would make dir a parent created with the default mode instead of the private root, and "./dir" or
  // "a/../dir" a parent that mkdir refuses: the root is created by its plain absolute name.
  const boost::filesystem::path root(tarvex::absolute_path_of(given.string()));
  const boost::filesystem::path parent = root.parent_path();
  if (!parent.empty()) {
    boost::system::error_code failure;
    boost::filesystem::create_directories(parent, failure);
    if (failure)
      THROW_D_EXCEPTION(cache_error, "cannot create repository root %s, because of %s", root.c_str(),
                        failure.message().c_str());
  }
  if (!make_dir(root))
    THROW_D_EXCEPTION(cache_error, "cannot create repository root %s, because of %s", root.c_str(),
                      errno_text(errno).c_str());
  struct stat link_status {};
  struct stat status {};
  if (::lstat(root.c_str(), &link_status) != 0 || ::stat(root.c_str(), &status) != 0)
    THROW_D_EXCEPTION(cache_error, "cannot use repository root %s, because of %s", root.c_str(),
                      errno_text(errno).c_str());
  if (!S_ISDIR(status.st_mode))
    THROW_D_EXCEPTION(cache_error, "cannot use repository root %s, because it is not a directory", root.c_str());
  // A link to the root is fine only when it is ours too; its own mode means nothing.
  std::string why = why_not_private(status);
  if (why.empty() && link_status.st_uid != ::geteuid()) why = "it belongs to another user";
  if (!why.empty())
    THROW_D_EXCEPTION(cache_error, "cannot use repository root %s, because %s", root.c_str(), why.c_str());
}

void make_repo_dir(const boost::filesystem::path& dir) {
  if (!make_dir(dir))
    THROW_D_EXCEPTION(cache_error, "cannot create %s, because of %s", dir.c_str(), errno_text(errno).c_str());
  struct stat status {};
  if (::lstat(dir.c_str(), &status) != 0)
    THROW_D_EXCEPTION(cache_error, "cannot create %s, because of %s", dir.c_str(), errno_text(errno).c_str());
  if (S_ISLNK(status.st_mode))
    THROW_D_EXCEPTION(cache_error, "cannot create %s, because a symbolic link is in its place", dir.c_str());
  if (!S_ISDIR(status.st_mode))
    THROW_D_EXCEPTION(cache_error, "cannot create %s, because something else is in its place", dir.c_str());
  const std::string why = why_not_private(status);
  if (!why.empty()) THROW_D_EXCEPTION(cache_error, "cannot use %s, because %s", dir.c_str(), why.c_str());
}

}  // namespace cache
