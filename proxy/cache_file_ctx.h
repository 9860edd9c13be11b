#pragma once

#include <unistd.h>

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "io/served_file.h"
#include "io/unique_fd.h"
#include "kern/md5.h"
#include "proxy/cache.h"
#include "proxy/cache_dir.h"
#include "proxy/cache_types.h"

namespace cache {

// One file of the repository: what was announced about it, where it lies, whether it is there, and the open copy
// agents are served from. Its directory is opened step by step for every use on disk (see repo_dir_t), and the file
// itself relative to that, never by its path. The state and the retry time are the fields other threads read while a
// download or the cache's worker runs; the open copy it is served from (mapping_t) and its last use belong to whoever
// holds the cache's lock.
class cache_t::file_ctx_t : public boost::enable_shared_from_this<cache_t::file_ctx_t>, boost::noncopyable {
 public:
  // pending: the cache's worker owns the file for disk work (its directory, a hard link); requests wait as for a
  // download.
  enum state_t : std::int32_t { ready = 0, in_download = 1, not_existent = 2, pending = 3 };
  typedef boost::shared_ptr<const io::served_file> mapping_t;
  typedef std::chrono::steady_clock clock_type;
  typedef std::function<int(int)> sync_t;
  typedef std::shared_ptr<const repo_dir_t> dir_ptr_t;
  // The latest change time (nanoseconds since the epoch) the repository accounts for in a file's data: when its
  // verified contents were written or measured, moved on by the repository's own links and unlinks of that data. A
  // later change time is another writer's, and the file is changed whatever its size, times and link count. Shared by
  // the names of the same data, since a link or unlink of one changes it for all.
  typedef std::shared_ptr<std::atomic<std::int64_t>> change_stamp_t;
  // A file's data on disk: its device and inode.
  typedef std::pair<dev_t, ino_t> data_id_t;
  class download_t;

  // The back-off after failed downloads: the first wait, and the longest after doubling.
  static constexpr std::chrono::seconds first_retry_delay{1};
  static constexpr std::chrono::seconds longest_retry_delay{60};

  // A file found on disk by the scan at start: its name read back from the stored name, its size and MD5 measured
  // from its contents (the repository compares them with the MD5 in the stored name). Ready, opened for serving on
  // first use. The contents are read through read_area, which the scan lends to every file it measures (grown as they
  // need). opened is dir, open and checked by the scan.
  static boost::shared_ptr<file_ctx_t> create(const dir_ptr_t& dir, int opened, const std::string& leaf,
                                              std::vector<char>& read_area);
  // The forms with a plain path take that directory as it is, as their anchor (for tools and tests).
  static boost::shared_ptr<file_ctx_t> create_not_existent(const boost::filesystem::path& dir, const file_info_t& info);
  // A file whose directory or hard link the worker has yet to make.
  static boost::shared_ptr<file_ctx_t> create_pending(const dir_ptr_t& dir, const file_info_t& info);
  // The same verified data under the same stored name in dir, without a download.
  static boost::shared_ptr<file_ctx_t> create_hardlinked(const boost::filesystem::path& dir,
                                                         const file_ctx_t& existing);

  // dir / stored name; refuses a name or MD5 text that would leave dir.
  static boost::filesystem::path build_path(const boost::filesystem::path& dir, const file_info_t& info);
  boost::filesystem::path temp_path() const;

  const file_info_t& info() const { return info_; }
  const boost::filesystem::path& path() const { return path_; }
  const dir_ptr_t& dir() const { return dir_; }
  state_t state() const { return static_cast<state_t>(state_.load()); }

  // Ends the worker's hold of a pending file: ready as a hard link of source when that works, else not existent.
  // opened is this file's directory, open and checked, or -1 when it could not be. Without a lock: a pending file
  // belongs to the worker alone.
  void settle_pending(const file_ctx_t* source, int opened);

  // Takes the file for one download when it is not existent: the returned download alone writes, verifies,
  // finishes or abandons it. Empty when the file is ready or another download owns it.
  std::unique_ptr<download_t> download_started();
  // No download is started before this: the back-off after a failed one.
  clock_type::time_point retry_at() const { return clock_type::time_point(clock_type::duration(retry_at_.load())); }

  // The open copy (its descriptor) a ready file is served from, stamping its last use; empty until one is made.
  mapping_t mapping(clock_type::time_point now);
  // Opens the file on disk (its bytes are read through the descriptor, never mapped); a file of 0 bytes needs no
  // disk and gets an unopened one. on_changed hears when a reader or sender finds the file changed. Throws
  // cache_error when the file is gone or changed, cache_shortage when it could not be reached for want of descriptors
  // or memory (which says nothing about it). Blocking disk work, no shared state.
  mapping_t open_mapping(io::served_file::changed_type on_changed = io::served_file::changed_type()) const;
  void set_mapping(const mapping_t& mapping) { mapping_ = mapping; }
  // mapping, made on first use; empty while the file is not ready. For callers that may block on the disk.
  mapping_t map() { return map(clock_type::now()); }
  mapping_t map(clock_type::time_point now);
  // Drops this context's reference to a mapping idle for longer than period, counted in whole seconds, and hands it
  // over so that the caller unmaps it outside the lock; queued sends keep theirs. The clock is monotonic, so setting
  // the system time neither keeps nor drops mappings.
  mapping_t unmap(std::chrono::seconds period) { return unmap(period, clock_type::now()); }
  mapping_t unmap(std::chrono::seconds period, clock_type::time_point now);
  bool mapped() const { return static_cast<bool>(mapping_); }
  bool mapped_as(const io::served_file& file) const { return mapping_.get() == &file; }
  // The kept copy, without stamping a use.
  const mapping_t& kept() const { return mapping_; }
  // A ready file found gone or changed on disk: pending, its mapping dropped, until delete_lost has deleted the stale
  // file. No disk work, so the cache's lock may be held. False when the file was not ready.
  bool lost();
  // After lost, on the cache's worker: deletes the stale file through the repository's accounting of its links, and
  // the file is not existent again. False, errno set, when the name stays: it holds the lost data, which the next
  // download's move replaces.
  bool delete_lost();
  // Deletes the final file; a missing one counts as deleted. Logs a failure and gives false. Other names of the same
  // data stay unchanged to the repository.
  bool remove();

  // The data the scan measured, so that names of the same data share one change stamp; empty for other files.
  const data_id_t& scanned_data() const { return scanned_data_; }
  // For the scan, before any other thread sees either file: this name's data is other's, and one stamp serves both
  // (the earlier of the two, so that a change between their measurements counts).
  void share_change_stamp(const file_ctx_t& other);

 private:
  file_ctx_t(dir_ptr_t dir, const std::string& leaf, const file_info_t& info, state_t state);
  std::string leaf() const { return path_.filename().string(); }
  void log_created() const;
  // A download of the file ended unverified: the next one waits out the back-off, which doubles each time.
  void note_failed_download();
  void note_verified_download();
  // Deletes name from the file's directory; one already gone, or a directory gone, counts. False with errno set.
  bool unlink_leaf(const std::string& name) const;
  change_stamp_t change_stamp() const { return std::atomic_load(&change_stamp_); }
  void set_change_stamp(change_stamp_t stamp) { std::atomic_store(&change_stamp_, std::move(stamp)); }
  // Runs change, a link or unlink of the data that name in dir holds, made by the repository itself, and moves the
  // data's change stamp past it. The stamp is lifted while the change runs, so that no reader takes the repository's
  // own change for another writer's; data that shows another writer's change already keeps its stamp and stays
  // changed. Another writer within those few microseconds goes unseen: nothing closes that without locking the file.
  // Gives change's result, errno kept.
  bool change_links(int dir, const std::string& name, const std::function<bool()>& change) const;

  const file_info_t info_;
  std::atomic<std::int32_t> state_;
  std::atomic<std::int32_t> retry_delay_{0};
  std::atomic<clock_type::rep> retry_at_{clock_type::time_point::min().time_since_epoch().count()};
  mapping_t mapping_;
  // Shared by the files of one directory.
  const dir_ptr_t dir_;
  const boost::filesystem::path path_;
  clock_type::time_point last_use_;
  // When the verified contents were last written, in nanoseconds since the epoch: a copy opened later must show the
  // same, or another writer was there. Set by whoever owns the file before it turns ready; read by a hard link's
  // maker while another thread may fetch the source anew.
  std::atomic<std::int64_t> verified_written_{0};
  // Read by the threads that open or check served copies; replaced only by the worker (a download makes new data).
  change_stamp_t change_stamp_ = std::make_shared<std::atomic<std::int64_t>>(0);
  data_id_t scanned_data_{0, 0};
};

// The one download of a file, from its first byte to ready or back to not existent. Released while it still owns
// the file, it abandons the download, so a download context that ends never leaves a file in download.
class cache_t::file_ctx_t::download_t : boost::noncopyable {
 public:
  ~download_t();

  const boost::shared_ptr<file_ctx_t>& file() const { return file_; }
  // True until the file turned ready or the download was abandoned.
  bool active() const { return active_; }
  // Every byte arrived and matched the MD5; finish moves the file into place.
  bool verified() const { return verified_; }
  // The last failure was the disk's (the download file could not be made or written), not the bytes'.
  bool disk_failed() const { return disk_failed_; }
  // Bytes still expected; 0 once every byte arrived or the download has ended.
  std::uint64_t missing() const;
  // Takes at most missing() of the n bytes and gives how many it took. The last byte verifies the MD5. Any failure
  // leaves the file not existent, its download file deleted, and is passed on.
  std::uint64_t write(const char* data, std::uint64_t n);
  // After the last byte: the data reaches the disk (through sync), then the file its final name, and it turns
  // ready. Blocking disk work, for the cache's worker. A failure is handled as in write.
  void finish(const sync_t& sync = ::fdatasync);
  // Abandons the download while it owns the file; a download file that cannot be deleted is reported. Only a failure
  // of the server's side or of the disk counts for the back-off; a download its requester walked away from does not.
  void download_cancelled(bool counts_as_failure = true);

 private:
  friend class file_ctx_t;
  explicit download_t(boost::shared_ptr<file_ctx_t> file);
  void open_temp();
  void append(const char* data, std::uint64_t n);
  void verify();
  void move_into_place(const sync_t& sync);
  // Runs the step; a failure ends the download unverified and passes on.
  template <typename Step>
  void guarded(Step&& step);
  void close_temp();
  // Deletes the download file; false with errno set when that fails.
  bool delete_temp() const;

  const boost::shared_ptr<file_ctx_t> file_;
  const boost::filesystem::path temp_;
  // The file's directory, open from the download file's creation to its move into place, so both are in the one
  // directory that was checked.
  io::unique_fd dir_;
  int fd_ = -1;
  md5_t hasher_;
  std::uint64_t written_ = 0;
  bool active_ = true;
  bool verified_ = false;
  bool disk_failed_ = false;
};

}  // namespace cache
