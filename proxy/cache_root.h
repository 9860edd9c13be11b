#pragma once

#include <sys/stat.h>

#include <boost/filesystem/path.hpp>
#include <string>

// Only the proxy's own user may write anywhere in the repository: another user who could plant files and links there
// would have the proxy serve them as updates.
namespace cache {

// Why a directory of the repository, as fstat or lstat describes it, is not the proxy's alone: another owner, or
// write access for group or others. Empty when it is.
std::string why_not_private(const struct stat& status);

// Creates the repository root with its parents, the root itself private (0700). A root that is not a directory, or
// that is not private as above, is refused.
void prepare_repo_root(const boost::filesystem::path& root);

// Creates one private directory inside the repository, or accepts the private directory that is there; a symbolic
// link, a file, or a directory that is not private is refused.
void make_repo_dir(const boost::filesystem::path& dir);

}  // namespace cache
