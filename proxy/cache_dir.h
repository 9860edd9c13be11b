#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "io/unique_fd.h"

namespace cache {

// A directory of the repository as it is reached, never as its path resolves: its anchor (the repository root, whose
// whole path was checked at start, or a directory a test hands over) opened by name, then each step below it opened
// relative to the one above without following a symbolic link, each checked as the proxy's alone. It is opened afresh
// for each use, so a step swapped for a link or handed to another user meanwhile is refused, never followed, and no
// descriptor stays open between uses.
class repo_dir_t {
 public:
  repo_dir_t(boost::filesystem::path anchor, std::vector<std::string> steps);
  // root / list name / revision.
  static repo_dir_t revision_of(const boost::filesystem::path& root, const std::string& name, std::uint64_t revision);

  // For log lines only.
  const boost::filesystem::path& path() const { return path_; }

  // The directory, open and checked; with create, a missing step is made (private) first. Throws cache_error
  // "cannot create <step>, because ..." or "cannot use <step>, because ..." naming the step that failed.
  io::unique_fd open(bool create = false) const;
  // The same without throwing: an invalid descriptor, errno set and why filled when a step fails.
  io::unique_fd try_open(std::string& why, bool create = false) const { return open_steps(steps_.size(), create, why); }
  // Deletes the directory and the files in it, never through a link and never below it; a step above that is gone
  // counts as deleted. False, with errno set, when anything stays.
  bool remove() const;

 private:
  boost::filesystem::path anchor_;
  std::vector<std::string> steps_;
  boost::filesystem::path path_;

  // Opens the anchor and the first count steps; an invalid descriptor, errno set and why filled when one fails.
  io::unique_fd open_steps(std::size_t count, bool create, std::string& why) const;
};

// One directory entry opened below dir without following a link: openat with O_NOFOLLOW and O_CLOEXEC.
int open_below(int dir, const std::string& leaf, int flags, unsigned mode = 0);

}  // namespace cache
