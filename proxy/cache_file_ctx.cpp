#include "proxy/cache_file_ctx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kern/failure_report.h"
#include "kern/last_error.h"
#include "kern/log_escape.h"
#include "kern/logger.h"
#include "kern/shortage.h"
#include "kern/trace_frame.h"
#include "proxy/cache_error.h"
#include "proxy/cache_names.h"

namespace cache {

namespace {

// Contents are hashed at start through a buffer of at most this size, so that measuring a file holds no more than that
// in memory. The scan lends one to all its files: a fresh one per file would cost an allocation and a clearing for
// files that are mostly a few KiB.
constexpr std::size_t hash_chunk_size = 256 * 1024;
// The buffer grows by doubling from this size to what the largest file measured so far needs: a repository of small
// files, or a scan of a single small file, never allocates and clears the whole chunk.
constexpr std::size_t smallest_hash_chunk = 4 * 1024;

// The read buffer for a file of size bytes: it holds the whole file in one read, up to hash_chunk_size.
std::size_t hash_chunk_for(std::uint64_t size) {
  std::size_t chunk = smallest_hash_chunk;
  while (chunk < hash_chunk_size && chunk < size) chunk *= 2;
  return chunk;
}

// Reads the whole file leaf of the open directory dir without following a symbolic link; fills size, the MD5 text of
// the contents and the file's status before the read: any write during or after the read changes the file later
// than that. Non-blocking, so that a FIFO planted under the name fails the read instead of holding the scan.
void measure(int dir, const std::string& leaf, const boost::filesystem::path& file, file_info_t& info,
             struct stat& status, std::vector<char>& chunk) {
  const int fd = open_below(dir, leaf, O_RDONLY | O_NONBLOCK);
  if (fd < 0 || ::fstat(fd, &status) != 0) {
    const int code = errno;
    if (fd >= 0) ::close(fd);
    THROW_D_EXCEPTION(cache_error, "cannot open %s, because of %s", log_escaped(file.string()).c_str(),
                      errno_text(code).c_str());
  }
  md5_t hasher;
  const std::size_t wanted = hash_chunk_for(static_cast<std::uint64_t>(status.st_size));
  if (chunk.size() < wanted) chunk.resize(wanted);
  std::uint64_t size = 0;
  int failure = 0;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failure = errno;
    if (got <= 0) break;
    hasher.update(lstr_t(static_cast<std::size_t>(got), chunk.data()));
    size += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  if (failure != 0)
    THROW_D_EXCEPTION(cache_error, "cannot read %s, because of %s", log_escaped(file.string()).c_str(),
                      errno_text(failure).c_str());
  hasher.finish();
  info.size = size;
  info.md5 = hasher.hex_digest();
}

// A directory handed over by a plain path: the path is its anchor.
cache_t::file_ctx_t::dir_ptr_t anchored_at(const boost::filesystem::path& dir) {
  return std::make_shared<const repo_dir_t>(dir, std::vector<std::string>());
}

}  // namespace

constexpr std::chrono::seconds cache_t::file_ctx_t::first_retry_delay;
constexpr std::chrono::seconds cache_t::file_ctx_t::longest_retry_delay;

cache_t::file_ctx_t::file_ctx_t(dir_ptr_t dir, const std::string& leaf, const file_info_t& info, state_t state)
    : info_(info), state_(state), dir_(std::move(dir)), path_(dir_->path() / leaf) {}

void cache_t::file_ctx_t::log_created() const {
  LOG_TRACE3("[Repo] File context created for %s - %" PRIu64 " - %s", log_escaped(info_.name).c_str(), info_.size,
             info_.md5.c_str());
}

boost::shared_ptr<cache_t::file_ctx_t> cache_t::file_ctx_t::create(const dir_ptr_t& dir, int opened,
                                                                   const std::string& leaf,
                                                                   std::vector<char>& read_area) {
  TRACE_FRAME();
  const boost::filesystem::path file = dir->path() / leaf;
  LOG_DEBUG3("[Repo] Create file context for path %s", log_escaped(file.string()).c_str());
  file_info_t info;
  std::string stored_md5;
  if (!decode_stored_name(leaf, info.name, stored_md5))
    THROW_D_EXCEPTION(cache_error, "%s is not a stored file name", log_escaped(leaf).c_str());
  struct stat status {};
  measure(opened, leaf, file, info, status, read_area);
  boost::shared_ptr<file_ctx_t> ctx(new file_ctx_t(dir, leaf, info, ready));
  ctx->verified_written_.store(io::nanoseconds_of(status.st_mtim));
  // The scan remembers nothing of the last run: the contents are verified as they were when measured.
  ctx->change_stamp_->store(io::nanoseconds_of(status.st_ctim));
  ctx->scanned_data_ = data_id_t(status.st_dev, status.st_ino);
  ctx->log_created();
  return ctx;
}

boost::shared_ptr<cache_t::file_ctx_t> cache_t::file_ctx_t::create_not_existent(const boost::filesystem::path& dir,
                                                                                const file_info_t& info) {
  TRACE_FRAME();
  boost::shared_ptr<file_ctx_t> ctx(
      new file_ctx_t(anchored_at(dir), build_path(dir, info).filename().string(), info, not_existent));
  ctx->log_created();
  return ctx;
}

boost::shared_ptr<cache_t::file_ctx_t> cache_t::file_ctx_t::create_pending(const dir_ptr_t& dir,
                                                                           const file_info_t& info) {
  TRACE_FRAME();
  boost::shared_ptr<file_ctx_t> ctx(
      new file_ctx_t(dir, build_path(dir->path(), info).filename().string(), info, pending));
  ctx->log_created();
  return ctx;
}

boost::shared_ptr<cache_t::file_ctx_t> cache_t::file_ctx_t::create_hardlinked(const boost::filesystem::path& dir,
                                                                              const file_ctx_t& existing) {
  TRACE_FRAME();
  const boost::filesystem::path path = dir / existing.path_.filename();
  LOG_DEBUG3("[Repo] Create hardlink file context from %s to %s", log_escaped(existing.path_.string()).c_str(),
             log_escaped(path.string()).c_str());
  if (existing.state() != ready)
    THROW_D_EXCEPTION(cache_error, "cannot link %s, because it is not ready",
                      log_escaped(existing.path_.string()).c_str());
  const dir_ptr_t into = anchored_at(dir);
  const io::unique_fd from = existing.dir_->open();
  const io::unique_fd to = into->open();
  const std::string leaf = existing.leaf();
  if (!existing.change_links(from.get(), leaf,
                             [&] { return ::linkat(from.get(), leaf.c_str(), to.get(), leaf.c_str(), 0) == 0; }))
    THROW_D_EXCEPTION(cache_error, "cannot link %s to %s, because of %s", log_escaped(existing.path_.string()).c_str(),
                      log_escaped(path.string()).c_str(), errno_text(errno).c_str());
  boost::shared_ptr<file_ctx_t> ctx(new file_ctx_t(into, existing.leaf(), existing.info_, ready));
  ctx->verified_written_.store(existing.verified_written_.load());
  ctx->set_change_stamp(existing.change_stamp());
  ctx->log_created();
  return ctx;
}

boost::filesystem::path cache_t::file_ctx_t::build_path(const boost::filesystem::path& dir, const file_info_t& info) {
  TRACE_FRAME();
  const std::string why = check_file_info(info);
  if (!why.empty()) THROW_D_EXCEPTION(cache_error, "file refused because of %s", why.c_str());
  return dir / stored_name(info);
}

boost::filesystem::path cache_t::file_ctx_t::temp_path() const {
  return path_.parent_path() / (path_.filename().string() + "~");
}

void cache_t::file_ctx_t::settle_pending(const file_ctx_t* source, int opened) {
  TRACE_FRAME();
  if (state() != pending) THROW_BUG("settling %s, which is not pending", log_escaped(path_.string()).c_str());
  if (source && source->state() == ready && opened >= 0) {
    LOG_DEBUG3("[Repo] Create hardlink from %s to %s", log_escaped(source->path_.string()).c_str(),
               log_escaped(path_.string()).c_str());
    std::string why;
    try {
      // Without AT_SYMLINK_FOLLOW: a link planted as the source is linked itself, which serving never follows.
      const io::unique_fd from = source->dir_->open();
      const std::string from_name = source->leaf();
      const std::string to_name = leaf();
      if (source->change_links(from.get(), from_name, [&] {
            return ::linkat(from.get(), from_name.c_str(), opened, to_name.c_str(), 0) == 0;
          })) {
        verified_written_.store(source->verified_written_.load());
        set_change_stamp(source->change_stamp());
        state_.store(ready);
        return;
      }
      why = "of " + errno_text(errno);
    } catch (const cache_error_shell_t& e) {
      why = e.what();
    }
    // The source may have been pruned meanwhile, or the name is taken: the file is fetched instead.
    LOG_WARNING("[Repo] Cannot link %s to %s, because %s; the file will be downloaded",
                log_escaped(source->path_.string()).c_str(), log_escaped(path_.string()).c_str(), why.c_str());
  }
  state_.store(not_existent);
}

std::unique_ptr<cache_t::file_ctx_t::download_t> cache_t::file_ctx_t::download_started() {
  TRACE_FRAME();
  std::int32_t expected = not_existent;
  if (!state_.compare_exchange_strong(expected, in_download)) return nullptr;
  LOG_DEBUG3("[Repo] File %s turned to in_download state", log_escaped(info_.name).c_str());
  return std::unique_ptr<download_t>(new download_t(shared_from_this()));
}

cache_t::file_ctx_t::mapping_t cache_t::file_ctx_t::mapping(clock_type::time_point now) {
  last_use_ = now;
  return mapping_;
}

cache_t::file_ctx_t::mapping_t cache_t::file_ctx_t::open_mapping(io::served_file::changed_type on_changed) const {
  if (info_.size == 0) return boost::make_shared<io::served_file>();
  std::string why;
  const io::unique_fd dir = dir_->try_open(why);
  if (!dir.valid()) {
    if (is_shortage(errno)) THROW_D_EXCEPTION(cache_shortage, "%s", why.c_str());
    THROW_D_EXCEPTION(cache_error, "%s", why.c_str());
  }
  mapping_t mapping;
  try {
    mapping = boost::make_shared<io::served_file>(dir.get(), leaf(), change_stamp(), std::move(on_changed));
  } catch (const boost::system::system_error& e) {
    if (is_shortage(e.code().value()))
      THROW_D_EXCEPTION(cache_shortage, "cannot open %s, because of %s", log_escaped(path_.string()).c_str(),
                        errno_text(e.code().value()).c_str());
    THROW_D_EXCEPTION(cache_error, "cannot open %s, because of %s", log_escaped(path_.string()).c_str(),
                      errno_text(e.code().value()).c_str());
  } catch (const std::bad_alloc&) {
    THROW_D_EXCEPTION(cache_shortage, "cannot open %s, because of %s", log_escaped(path_.string()).c_str(),
                      errno_text(ENOMEM).c_str());
  }
  // A file changed behind the repository's back must not be served as the announced one: rewritten in place, it
  // keeps its size but not the time it was written.
  if (mapping->size() != info_.size)
    THROW_D_EXCEPTION(cache_error, "cannot serve %s, because its size changed", log_escaped(path_.string()).c_str());
  const io::served_file::standing seen = mapping->examine();
  if (seen == io::served_file::standing::unknown)
    THROW_D_EXCEPTION(cache_shortage, "cannot look at %s, because of %s", log_escaped(path_.string()).c_str(),
                      errno_text(errno).c_str());
  if (io::nanoseconds_of(mapping->modified()) != verified_written_.load() ||
      seen != io::served_file::standing::unchanged)
    THROW_D_EXCEPTION(cache_error, "cannot serve %s, because it was written after it was verified",
                      log_escaped(path_.string()).c_str());
  LOG_TRACE3("[Repo] File %s was mapped to memory", log_escaped(path_.string()).c_str());
  return mapping;
}

cache_t::file_ctx_t::mapping_t cache_t::file_ctx_t::map(clock_type::time_point now) {
  if (state() == ready && !mapping_) mapping_ = open_mapping();
  return mapping(now);
}

cache_t::file_ctx_t::mapping_t cache_t::file_ctx_t::unmap(std::chrono::seconds period, clock_type::time_point now) {
  if (!mapping_) return mapping_t();
  using std::chrono::floor;
  using std::chrono::seconds;
  const seconds idle = floor<seconds>(now.time_since_epoch()) - floor<seconds>(last_use_.time_since_epoch());
  if (idle <= period) return mapping_t();
  LOG_TRACE3("[Repo] File mapping of %s was unmapped", log_escaped(path_.string()).c_str());
  return std::move(mapping_);
}

bool cache_t::file_ctx_t::lost() {
  std::int32_t expected = ready;
  if (!state_.compare_exchange_strong(expected, pending)) return false;
  mapping_.reset();
  return true;
}

bool cache_t::file_ctx_t::delete_lost() {
  if (state() != pending) THROW_BUG("deleting %s, which is not lost", log_escaped(path_.string()).c_str());
  // Only this name goes, through the repository's own accounting: other revisions' links to the same data keep
  // theirs, verified unless the change that made this one lost was their data's too.
  const bool deleted = unlink_leaf(leaf());
  const int code = errno;
  // Missing either way: a name left behind holds the lost data, which the next download's move replaces.
  state_.store(not_existent);
  errno = code;
  return deleted;
}

void cache_t::file_ctx_t::note_failed_download() {
  const std::int32_t last = retry_delay_.load();
  const std::int32_t delay = last == 0 ? static_cast<std::int32_t>(first_retry_delay.count())
                                       : std::min<std::int32_t>(last * 2, longest_retry_delay.count());
  retry_delay_.store(delay);
  retry_at_.store((clock_type::now() + std::chrono::seconds(delay)).time_since_epoch().count());
  LOG_WARNING("[Repo] Download of %s failed; the next one waits %d s", log_escaped(info_.name).c_str(),
              static_cast<int>(delay));
}

void cache_t::file_ctx_t::note_verified_download() {
  retry_delay_.store(0);
  retry_at_.store(clock_type::time_point::min().time_since_epoch().count());
}

bool cache_t::file_ctx_t::unlink_leaf(const std::string& name) const {
  std::string why;
  const io::unique_fd dir = dir_->try_open(why);
  // A directory that is gone holds no file; one that cannot be used is never touched.
  if (!dir.valid()) return errno == ENOENT;
  return change_links(dir.get(), name, [&] { return ::unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT; });
}

bool cache_t::file_ctx_t::change_links(int dir, const std::string& name, const std::function<bool()>& change) const {
  const change_stamp_t stamp = change_stamp();
  const std::int64_t before = stamp->load();
  // O_PATH: the data is only looked at, and holding it open lets its status be read once the name is gone.
  const io::unique_fd data(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!data.valid() && errno != ENOENT) {
    // Without a descriptor the change would go unaccounted, and every other name of the data would look changed: it
    // is not made, unless the name holds nothing.
    const int code = errno;
    struct stat held {};
    if (::fstatat(dir, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      errno = code;
      return false;
    }
  }
  struct stat status {};
  const bool kept = data.valid() && ::fstat(data.get(), &status) == 0 && io::nanoseconds_of(status.st_ctim) <= before;
  if (kept) stamp->store(std::numeric_limits<std::int64_t>::max());
  const bool done = change();
  const int code = errno;
  if (kept) stamp->store(done && ::fstat(data.get(), &status) == 0 ? io::nanoseconds_of(status.st_ctim) : before);
  errno = code;
  return done;
}

void cache_t::file_ctx_t::share_change_stamp(const file_ctx_t& other) {
  const change_stamp_t shared = other.change_stamp();
  if (change_stamp_->load() < shared->load()) shared->store(change_stamp_->load());
  set_change_stamp(shared);
}

bool cache_t::file_ctx_t::remove() {
  // Other names of the same data see the unlink as a change of theirs: it is the repository's own.
  std::string unopened;
  const io::unique_fd dir = dir_->try_open(unopened);
  const std::string name = leaf();
  // A directory that is gone holds no file; one that cannot be used is never touched.
  const bool removed =
      dir.valid() ? change_links(dir.get(), name,
                                 [&] { return ::unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT; })
                  : errno == ENOENT;
  if (removed) {
    LOG_TRACE3("[Repo] File %s was removed", log_escaped(path_.string()).c_str());
    return true;
  }
  const std::string why = errno_text(errno);
  LOG_TRACE3("[Repo] File %s was not removed because of %s", log_escaped(path_.string()).c_str(), why.c_str());
  return false;
}

cache_t::file_ctx_t::download_t::download_t(boost::shared_ptr<file_ctx_t> file)
    : file_(std::move(file)), temp_(file_->temp_path()) {}

// Runs when the download's owner lets it go, often while unwinding: a failure is logged, never thrown.
cache_t::file_ctx_t::download_t::~download_t() {
  try {
    download_cancelled();
  }
  VELMOD_CATCH_AND_REPORT(log_level::error, "[Repo] Download of %s was not abandoned cleanly",
                          log_escaped(file_->info_.name).c_str())
}

std::uint64_t cache_t::file_ctx_t::download_t::missing() const {
  return active_ ? file_->info_.size - written_ : 0;
}

template <typename Step>
void cache_t::file_ctx_t::download_t::guarded(Step&& step) {
  try {
    step();
  } catch (...) {
    close_temp();
    active_ = false;
    const bool deleted = delete_temp();
    const int deletion_error = errno;
    file_->note_failed_download();
    file_->state_.store(not_existent);
    LOG_DEBUG3("[Repo] File %s has canceled download due to exception", log_escaped(file_->info_.name).c_str());
    // The caller must hear why the download failed; a leftover download file is secondary, so it is only logged.
    if (!deleted)
      LOG_ERROR("[Repo] Cannot delete %s after the failed download, because of %s", log_escaped(temp_.string()).c_str(),
                errno_text(deletion_error).c_str());
    throw;
  }
}

std::uint64_t cache_t::file_ctx_t::download_t::write(const char* data, std::uint64_t n) {
  TRACE_FRAME();
  if (!active_ || verified_) THROW_BUG("write to the ended download of %s", log_escaped(file_->info_.name).c_str());
  const std::uint64_t take = n < missing() ? n : missing();
  guarded([&] {
    if (fd_ < 0) open_temp();
    append(data, take);
    if (written_ == file_->info_.size) verify();
  });
  return take;
}

void cache_t::file_ctx_t::download_t::finish(const sync_t& sync) {
  TRACE_FRAME();
  if (!active_ || !verified_)
    THROW_BUG("finishing the unverified download of %s", log_escaped(file_->info_.name).c_str());
  guarded([&] { move_into_place(sync); });
}

void cache_t::file_ctx_t::download_t::download_cancelled(bool counts_as_failure) {
  TRACE_FRAME();
  if (!active_) return;
  active_ = false;
  close_temp();
  LOG_DEBUG3("[Repo] File %s has canceled download", log_escaped(file_->info_.name).c_str());
  const bool deleted = delete_temp();
  const int deletion_error = errno;
  if (counts_as_failure) file_->note_failed_download();
  // Last, so that a download that takes the file next never loses its new file to this deletion.
  file_->state_.store(not_existent);
  if (!deleted)
    THROW_D_EXCEPTION(cache_error, "cannot delete %s, because of %s", log_escaped(temp_.string()).c_str(),
                      errno_text(deletion_error).c_str());
}

void cache_t::file_ctx_t::download_t::open_temp() {
  // Made again when missing: a cleaner of the temporary directory, where the default root lies, may have taken it.
  std::string why;
  dir_ = file_->dir_->try_open(why, true);
  if (!dir_.valid()) {
    disk_failed_ = true;
    THROW_D_EXCEPTION(cache_error, "%s", why.c_str());
  }
  // Created here or not at all: a file of that name is a leftover of a crash (the root is locked for this process),
  // deleted rather than truncated, since truncating would reach whoever still has it open.
  const std::string leaf = temp_.filename().string();
  for (int attempt = 0;; ++attempt) {
    fd_ = open_below(dir_.get(), leaf, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd_ >= 0) return;
    if (errno != EEXIST || attempt > 0 || ::unlinkat(dir_.get(), leaf.c_str(), 0) != 0) {
      disk_failed_ = true;
      THROW_D_EXCEPTION(cache_error, "cannot create %s, because of %s", log_escaped(temp_.string()).c_str(),
                        errno_text(errno).c_str());
    }
  }
}

void cache_t::file_ctx_t::download_t::append(const char* data, std::uint64_t n) {
  std::uint64_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd_, data + done, static_cast<std::size_t>(n - done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      disk_failed_ = true;
      THROW_D_EXCEPTION(cache_error, "cannot write %s, because of %s", log_escaped(temp_.string()).c_str(),
                        errno_text(errno).c_str());
    }
    done += static_cast<std::uint64_t>(put);
  }
  hasher_.update(lstr_t(static_cast<std::size_t>(n), data));
  written_ += n;
}

void cache_t::file_ctx_t::download_t::verify() {
  hasher_.finish();
  const std::string computed = hasher_.hex_digest();
  if (computed != file_->info_.md5)
    THROW_D_EXCEPTION(cache_error, "downloaded file has wrong md5 %s, expected %s", computed.c_str(),
                      file_->info_.md5.c_str());
  verified_ = true;
}

void cache_t::file_ctx_t::download_t::move_into_place(const sync_t& sync) {
  // The data reaches the disk before the name does: a crash never leaves a short file under a verified name.
  struct stat status {};
  if (sync(fd_) != 0 || ::fstat(fd_, &status) != 0)
    THROW_D_EXCEPTION(cache_error, "cannot write %s, because of %s", log_escaped(temp_.string()).c_str(),
                      errno_text(errno).c_str());
  // The name may still hold data the index counts as missing (a lost file whose deletion failed, a name a link found
  // taken): it is replaced, through the accounting that keeps other names of that data verified.
  const std::string from = temp_.filename().string();
  const std::string to = file_->leaf();
  if (!file_->change_links(dir_.get(), to,
                           [&] { return ::renameat(dir_.get(), from.c_str(), dir_.get(), to.c_str()) == 0; }))
    THROW_D_EXCEPTION(cache_error, "cannot move %s to %s, because of %s", log_escaped(temp_.string()).c_str(),
                      log_escaped(file_->path_.string()).c_str(), errno_text(errno).c_str());
  // The move changes the data too; read through the descriptor, the status is this data's whatever the name holds.
  struct stat placed {};
  const bool measured = ::fstat(fd_, &placed) == 0;
  const int code = errno;
  close_temp();
  if (!measured)
    THROW_D_EXCEPTION(cache_error, "cannot measure %s, because of %s", log_escaped(file_->path_.string()).c_str(),
                      errno_text(code).c_str());
  active_ = false;
  file_->verified_written_.store(io::nanoseconds_of(status.st_mtim));
  // New data: names of the data this file held before it was lost keep their own stamp.
  file_->set_change_stamp(std::make_shared<std::atomic<std::int64_t>>(io::nanoseconds_of(placed.st_ctim)));
  file_->note_verified_download();
  file_->state_.store(ready);
  LOG_DEBUG3("[Repo] File %s has completely downloaded and turned to ready state",
             log_escaped(file_->info_.name).c_str());
}

void cache_t::file_ctx_t::download_t::close_temp() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

bool cache_t::file_ctx_t::download_t::delete_temp() const {
  // Without a directory opened, no download file was made.
  if (!dir_.valid()) return true;
  return ::unlinkat(dir_.get(), temp_.filename().string().c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace cache
