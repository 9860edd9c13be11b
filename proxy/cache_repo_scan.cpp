#include "proxy/cache_repo_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "kern/failure_report.h"
#include "kern/log_escape.h"
#include "kern/logger.h"
#include "kern/text.h"
#include "proxy/cache_error.h"
#include "proxy/cache_file_ctx.h"
#include "proxy/cache_names.h"
#include "proxy/cache_root.h"
#include "proxy/cache_scan_progress.h"

namespace cache {

namespace fs = boost::filesystem;

namespace {

// Files a thread takes at once from the shared counter: most are a few KiB, and taken one at a time every thread
// would meet the others on the counter for each of them.
constexpr std::size_t scan_batch_files = 32;

// One entry of a directory, with the kind of the entry itself, never of what a symbolic link points to.
struct listed_t {
  fs::path path;
  fs::file_type kind;
};

// The listing names the kind of nearly every entry, which spares a stat per file; measuring a file opens it without
// following links anyway.
fs::file_type kind_of(const fs::path& entry, unsigned char type) {
  switch (type) {
    case DT_REG:
      return fs::regular_file;
    case DT_DIR:
      return fs::directory_file;
    case DT_LNK:
      return fs::symlink_file;
    case DT_FIFO:
      return fs::fifo_file;
    case DT_SOCK:
      return fs::socket_file;
    case DT_BLK:
      return fs::block_file;
    case DT_CHR:
      return fs::character_file;
    default: {
      boost::system::error_code failure;
      return fs::symlink_status(entry, failure).type();
    }
  }
}

[[noreturn]] void throw_unreadable(const fs::path& dir, int code) {
  const std::string why = boost::system::error_code(code, boost::system::system_category()).message();
  THROW_D_EXCEPTION(cache_error, "cannot read %s, because of %s", dir.c_str(), why.c_str());
}

typedef std::unique_ptr<DIR, int (*)(DIR*)> listing_t;

// The entries of an open directory; one that cannot be read is a cache_error.
std::vector<listed_t> entries_of(const listing_t& listing, const fs::path& dir) {
  std::vector<listed_t> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) break;
    const std::string leaf = entry->d_name;
    if (leaf == "." || leaf == "..") continue;
    fs::path path = dir / leaf;
    const fs::file_type kind = kind_of(path, entry->d_type);
    entries.push_back(listed_t{std::move(path), kind});
  }
  if (errno != 0) throw_unreadable(dir, errno);
  return entries;
}

// A list or revision directory, the entry leaf of the open directory parent, opened without following a link; null
// with why set when it is not the proxy's alone. A directory that cannot be opened is a cache_error.
listing_t open_repo_dir(int parent, const std::string& leaf, const fs::path& dir, std::string& why) {
  listing_t listing(nullptr, ::closedir);
  const int fd = open_below(parent, leaf, O_RDONLY | O_DIRECTORY);
  if (fd == -1) throw_unreadable(dir, errno);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int code = errno;
    ::close(fd);
    throw_unreadable(dir, code);
  }
  why = why_not_private(status);
  if (!why.empty()) {
    ::close(fd);
    return listing;
  }
  listing.reset(::fdopendir(fd));
  if (!listing) {
    const int code = errno;
    ::close(fd);
    throw_unreadable(dir, code);
  }
  return listing;
}

// The entries of a revision directory, reached as place says from the open directory that holds it; nothing, with
// why set, when it is not the proxy's alone.
bool list_revision_dir(const std::string& name, std::uint64_t revision, int parent,
                       std::shared_ptr<const repo_dir_t> place, scanned_dir_t& found, std::string& why) {
  const fs::path& dir = place->path();
  const listing_t listing = open_repo_dir(parent, dir.filename().string(), dir, why);
  if (!listing) return false;
  found.name = name;
  found.revision = revision;
  found.dir = dir;
  found.place = std::move(place);
  found.opened = std::make_shared<io::unique_fd>(::fcntl(::dirfd(listing.get()), F_DUPFD_CLOEXEC, 0));
  if (!found.opened->valid()) throw_unreadable(dir, errno);
  std::vector<listed_t> listed = entries_of(listing, dir);
  found.entries.reserve(listed.size());
  for (listed_t& entry : listed) {
    // The path ends with the entry's own name, which is never empty.
    if (entry.path.native().back() == '~') continue;
    scanned_entry_t scanned;
    scanned.path = std::move(entry.path);
    scanned.kind = entry.kind;
    found.entries.push_back(std::move(scanned));
  }
  return true;
}

void list_revisions(const fs::path& root, int root_fd, const fs::path& list_dir, std::vector<scanned_dir_t>& dirs,
                    scan_progress_t& progress) {
  std::string why;
  const std::string name = list_dir.filename().string();
  const listing_t listing = open_repo_dir(root_fd, name, list_dir, why);
  if (!listing) {
    LOG_WARNING("[Repo] Directory %s skipped because %s", log_escaped(list_dir.string()).c_str(), why.c_str());
    return;
  }
  for (const listed_t& listed : entries_of(listing, list_dir)) {
    const fs::path& entry = listed.path;
    if (listed.kind == fs::symlink_file) {
      LOG_WARNING("[Repo] Directory %s skipped because of a symbolic link", log_escaped(entry.string()).c_str());
      continue;
    }
    if (listed.kind != fs::directory_file) continue;
    std::uint64_t revision = 0;
    if (!parse_revision(entry.filename().string(), revision)) {
      LOG_WARNING("[Repo] Directory %s skipped because of a name that is no revision",
                  log_escaped(entry.string()).c_str());
      continue;
    }
    try {
      scanned_dir_t found;
      const auto place =
          std::make_shared<const repo_dir_t>(root, std::vector<std::string>{name, u64_to_string(revision)});
      if (list_revision_dir(name, revision, ::dirfd(listing.get()), place, found, why))
        dirs.push_back(std::move(found));
      else
        LOG_WARNING("[Repo] Directory %s skipped because %s", log_escaped(entry.string()).c_str(), why.c_str());
    }
    VELMOD_CATCH_AND_REPORT(log_level::warning, "[Repo] Directory %s skipped", log_escaped(entry.string()).c_str())
    progress.advanced();
  }
}

// One regular file of dir: its MD5 text read from its name, then its contents measured. A failure stays with the
// entry.
void measure_file(scanned_entry_t& file, const scanned_dir_t& dir, std::vector<char>& read_area,
                  scan_progress_t& progress) {
  try {
    std::string name;
    const std::string leaf = file.path.filename().string();
    if (!decode_stored_name(leaf, name, file.md5)) return;
    file.ctx = cache_t::file_ctx_t::create(dir.place, dir.opened->get(), leaf, read_area);
    progress.measured(file.ctx->info().size);
  } catch (...) {
    file.failure = std::current_exception();
  }
}

typedef std::vector<std::pair<scanned_entry_t*, const scanned_dir_t*>> measured_t;

// A thread's share of the measuring: batches from next until none is left.
void measure_batches(const measured_t& files, std::atomic<std::size_t>& next, scan_progress_t& progress) noexcept {
  std::vector<char> read_area;
  for (;;) {
    const std::size_t first = next.fetch_add(scan_batch_files);
    if (first >= files.size()) return;
    const std::size_t last = std::min(first + scan_batch_files, files.size());
    for (std::size_t i = first; i < last; ++i) measure_file(*files[i].first, *files[i].second, read_area, progress);
  }
}

// The names of one file's data (other revisions' hard links) share its change stamp: a link or unlink of one
// changes the data for all.
void share_change_stamps(const measured_t& files) {
  std::map<cache_t::file_ctx_t::data_id_t, const cache_t::file_ctx_t*> first_names;
  for (const auto& measured : files) {
    const boost::shared_ptr<cache_t::file_ctx_t>& ctx = measured.first->ctx;
    if (!ctx) continue;
    const auto known = first_names.emplace(ctx->scanned_data(), ctx.get());
    if (!known.second) ctx->share_change_stamp(*known.first->second);
  }
}

// Measures the regular files of dirs; every thread has ended when it returns, and the directories are closed.
void measure(std::vector<scanned_dir_t>& dirs, scan_progress_t& progress) {
  measured_t files;
  for (scanned_dir_t& dir : dirs)
    for (scanned_entry_t& entry : dir.entries)
      if (entry.kind == fs::regular_file) files.emplace_back(&entry, &dir);
  const std::size_t batches = (files.size() + scan_batch_files - 1) / scan_batch_files;
  // A single batch needs no helper, nor the count of processors, which the system reads from a file on every call.
  const std::size_t threads =
      batches <= 1
          ? 1
          : std::min<std::size_t>({max_scan_threads, std::max(1u, std::thread::hardware_concurrency()), batches});
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  try {
    while (helpers.size() + 1 < threads)
      helpers.emplace_back(measure_batches, std::cref(files), std::ref(next), std::ref(progress));
  }
  // Fewer threads only take longer: the calling thread measures whatever the others leave.
  VELMOD_CATCH_AND_REPORT(log_level::warning, "[Repo] Scan goes on with %zu threads", helpers.size() + 1)
  measure_batches(files, next, progress);
  for (std::thread& helper : helpers) helper.join();
  for (scanned_dir_t& dir : dirs) dir.opened.reset();
  share_change_stamps(files);
}

}  // namespace

std::vector<scanned_dir_t> scan_repository(const fs::path& root, scan_progress_t& progress) {
  std::vector<scanned_dir_t> dirs;
  // The root was checked as the repository took it, links to it included; everything below is reached from it.
  const listing_t listing(::opendir(root.c_str()), ::closedir);
  if (!listing) throw_unreadable(root, errno);
  const int root_fd = ::dirfd(listing.get());
  for (const listed_t& listed : entries_of(listing, root)) {
    const fs::path& entry = listed.path;
    if (listed.kind == fs::symlink_file) {
      LOG_WARNING("[Repo] Directory %s skipped because of a symbolic link", log_escaped(entry.string()).c_str());
      continue;
    }
    // Files here are the repository's own, such as its lock.
    if (listed.kind != fs::directory_file) continue;
    const std::string why = check_list_name(entry.filename().string());
    if (!why.empty()) {
      LOG_WARNING("[Repo] Directory %s skipped because of %s", log_escaped(entry.string()).c_str(), why.c_str());
      continue;
    }
    try {
      list_revisions(root, root_fd, entry, dirs, progress);
    }
    VELMOD_CATCH_AND_REPORT(log_level::warning, "[Repo] Directory %s skipped", log_escaped(entry.string()).c_str())
  }
  measure(dirs, progress);
  progress.finished();
  return dirs;
}

scanned_dir_t scan_revision_dir(const std::string& name, std::uint64_t revision, const fs::path& dir) {
  std::vector<scanned_dir_t> dirs(1);
  std::string why;
  const fs::path parent = dir.parent_path();
  const io::unique_fd holder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!holder.valid()) throw_unreadable(parent, errno);
  const auto place = std::make_shared<const repo_dir_t>(parent, std::vector<std::string>{dir.filename().string()});
  if (!list_revision_dir(name, revision, holder.get(), place, dirs.front(), why))
    THROW_D_EXCEPTION(cache_error, "cannot use %s, because %s", dir.c_str(), why.c_str());
  scan_progress_t silent;
  measure(dirs, silent);
  return std::move(dirs.front());
}

}  // namespace cache
