#pragma once

#include <boost/filesystem/path.hpp>

namespace cache {

// Creates the repository root with its parents, the root itself private (0700). A root that is not a directory, or
// that belongs to another user, is refused: another user could plant files and links for the proxy to serve.
void prepare_repo_root(const boost::filesystem::path& root);

// Creates one private directory inside the repository, or accepts the directory that is there; a symbolic link or
// a file in its place is refused.
void make_repo_dir(const boost::filesystem::path& dir);

}  // namespace cache
