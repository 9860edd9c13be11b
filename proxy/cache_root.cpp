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
constexpr mode_t parent_dir_mode = 0755;

// mkdir that accepts an existing directory; false with errno set otherwise.
bool make_dir(const boost::filesystem::path& dir) {
  return ::mkdir(dir.c_str(), private_dir_mode) == 0 || errno == EEXIST;
}

// Checks dir and each directory above it, following links as the kernel does.
void check_ancestors(const boost::filesystem::path& root, const boost::filesystem::path& dir) {
  boost::filesystem::path prefix;
  for (const boost::filesystem::path& part : dir) {
    prefix /= part;
    struct stat status {};
    if (::stat(prefix.c_str(), &status) != 0)
      THROW_D_EXCEPTION(cache_error, "cannot use repository root %s, because of %s on directory %s", root.c_str(),
                        errno_text(errno).c_str(), prefix.c_str());
    const std::string why = why_not_trusted(status);
    if (!why.empty())
      THROW_D_EXCEPTION(cache_error, "cannot use repository root %s, because directory %s %s", root.c_str(),
                        prefix.c_str(), why.c_str());
  }
}

uid_t real_owner(const struct stat& status) {
  return status.st_uid;
}

}  // namespace

uid_t (*owner_of)(const struct stat& status) = real_owner;

std::string why_not_private(const struct stat& status) {
  if (owner_of(status) != ::geteuid()) return "it belongs to another user";
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return "group or others may write it";
  return std::string();
}

std::string why_not_trusted(const struct stat& status) {
  const uid_t owner = owner_of(status);
  if (owner != 0 && owner != ::geteuid()) return "belongs to another user";
  if (!(status.st_mode & (S_IWGRP | S_IWOTH))) return std::string();
  if (owner == 0 && (status.st_mode & S_ISVTX)) return std::string();
  return "may be written by group or others";
}

void check_root_path(const boost::filesystem::path& root) {
  // A link on the way is changed through the directory that holds it, and what it points to through the directories
  // above the target: both ways are checked.
  check_ancestors(root, root);
  boost::system::error_code failure;
  const boost::filesystem::path resolved = boost::filesystem::canonical(root, failure);
  if (failure)
    THROW_D_EXCEPTION(cache_error, "cannot use repository root %s, because of %s", root.c_str(),
                      failure.message().c_str());
  if (resolved != root) check_ancestors(root, resolved);
}

void prepare_repo_root(const boost::filesystem::path& given) {
  // "dir/" would make dir a parent created with the default mode instead of the private root, and "./dir" or
  // "a/../dir" a parent that mkdir refuses: the root is created by its plain absolute name.
  const boost::filesystem::path root(tarvex::absolute_path_of(given.string()));
  // Parents made here are open to read, never to write, whatever the umask: the check below would refuse them.
  boost::filesystem::path prefix;
  for (const boost::filesystem::path& part : root.parent_path()) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), parent_dir_mode) != 0 && errno != EEXIST)
      THROW_D_EXCEPTION(cache_error, "cannot create repository root %s, because of %s", root.c_str(),
                        errno_text(errno).c_str());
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
  if (why.empty() && owner_of(link_status) != ::geteuid()) why = "it belongs to another user";
  if (!why.empty())
    THROW_D_EXCEPTION(cache_error, "cannot use repository root %s, because %s", root.c_str(), why.c_str());
  check_root_path(root);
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
