#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>

namespace bench {

struct scan_figures {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // cache_t::create on the repository: the scan that reads, hashes and indexes every file. Best of the repeats.
  double scan_seconds = 0;
  // The baseline: a recursive walk that lstat()s every file and reads all its bytes. Best of the repeats.
  double walk_seconds = 0;
};

struct repository_figures {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // The walk below over the whole repository, best of the repeats.
  double walk_seconds = 0;
};

// Fills root with files of about mean_bytes each, in the layout and under the stored names the cache scans, for a
// program that starts on it, and times the walk that reads them all.
repository_figures fill_repository(const boost::filesystem::path& root, std::uint64_t files, std::uint64_t mean_bytes,
                                   unsigned repeats);

// Fills root with files of about mean_bytes each, in the layout and under the stored names the cache scans, then
// times the scan and the walk in turn, both on a warm page cache.
scan_figures measure_scan(const boost::filesystem::path& root, std::uint64_t files, std::uint64_t mean_bytes,
                          unsigned repeats);

}  // namespace bench
