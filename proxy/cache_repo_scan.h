#pragma once

#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "io/unique_fd.h"
#include "proxy/cache.h"
#include "proxy/cache_dir.h"

// The scan at start reads the repository in two steps: the listing, on the calling thread, finds the revision
// directories and their entries; then several threads measure the regular files among them, which is where the time
// goes. Nothing here logs about an entry, indexes or deletes: the repository does that afterwards on its own thread,
// in listing order, so that what it keeps, deletes and logs does not depend on which thread measured what.
namespace cache {

// The most threads one scan measures files on, the calling thread among them; fewer on a machine with fewer
// processors. Reading from the page cache and hashing stop scaling beyond about this many.
constexpr unsigned max_scan_threads = 8;

// An entry of a revision directory, its kind that of the entry itself. A regular file under a stored name is
// measured: it holds its context, or the failure that leaves it unindexed.
struct scanned_entry_t {
  boost::filesystem::path path;
  boost::filesystem::file_type kind = boost::filesystem::status_error;
  // From the stored name; empty for any other entry.
  std::string md5;
  boost::shared_ptr<cache_t::file_ctx_t> ctx;
  std::exception_ptr failure;
};

// A revision directory's entries in listing order, without the download files of interrupted runs.
struct scanned_dir_t {
  std::string name;
  std::uint64_t revision = 0;
  boost::filesystem::path dir;
  // How the directory is reached again, for its files and for its deletion.
  std::shared_ptr<const repo_dir_t> place;
  // The directory as the listing checked it, open while its files are measured relative to it.
  std::shared_ptr<io::unique_fd> opened;
  std::vector<scanned_entry_t> entries;
};

class scan_progress_t;

// Every usable revision directory below root, in listing order, with its files measured, reported to progress as it
// goes. Directories it cannot use, or that are not the proxy's alone (another owner, write access for group or
// others), are skipped with a warning; symbolic links are never followed; files at the top are ignored. Fails only
// when root cannot be read.
std::vector<scanned_dir_t> scan_repository(const boost::filesystem::path& root, scan_progress_t& progress);
// One revision directory (a step below the directory that holds it) with its files measured; one that cannot be read
// or is not the proxy's alone is a cache_error.
scanned_dir_t scan_revision_dir(const std::string& name, std::uint64_t revision, const boost::filesystem::path& dir);

}  // namespace cache
