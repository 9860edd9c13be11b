#pragma once

#include <sys/stat.h>

#include <boost/filesystem/path.hpp>
#include <string>

// Only the proxy's own user may write anywhere in the repository: another user who could plant files and links there
// would have the proxy serve them as updates.
namespace cache {

// The owner of a file as the checks below see it: st_uid, unless a test replaces it, since only root can hand a
// directory to another user for real.
extern uid_t (*owner_of)(const struct stat& status);

// Why a directory of the repository, as fstat or lstat describes it, is not the proxy's alone: another owner, or
// write access for group or others. Empty when it is.
std::string why_not_private(const struct stat& status);

// Why a directory on the way to the root, as stat describes it, could let another user swap what lies below it:
// an owner other than root and the proxy's user, or write access for group or others, unless root owns it and its
// sticky bit (as on /tmp) keeps others from renaming what they do not own. Empty when it is trusted.
std::string why_not_trusted(const struct stat& status);

// Checks every directory from / down to root, both as written (each link's own directory) and as resolved; root
// must exist. Fails with cache_error "cannot use repository root <root>, because directory <dir> <why>".
void check_root_path(const boost::filesystem::path& root);

// Creates the repository root with its parents, the root itself private (0700). A root that is not a directory, that
// is not private as above, or whose path is not trusted as above, is refused.
void prepare_repo_root(const boost::filesystem::path& root);

// Creates one private directory inside the repository, or accepts the private directory that is there; a symbolic
// link, a file, or a directory that is not private is refused.
void make_repo_dir(const boost::filesystem::path& dir);

}  // namespace cache
