#pragma once

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "io/detail/loop_timers.h"
#include "proxy/cache_events.h"
#include "proxy/cache_shortage.h"
#include "proxy/cache_types.h"

namespace io {
class served_file;
}

namespace cache {

// The update cache: the repository on disk, the agents' pending update requests and the downloads that fill the
// repository. One per process, shared by every connection; it lives only in a shared reference.
class cache_t : public boost::enable_shared_from_this<cache_t>, boost::noncopyable {
 public:
  class file_ctx_t;
  class repo_t;
  class download_context_t;
  class worker_t;

  typedef std::vector<char> mask_t;
  // Brings a written file's data to the disk (fdatasync); tests put a failing one in its place.
  typedef std::function<int(int)> data_sync_t;

  // Scans root (created when missing) and arms the two periodic timers on io_service.
  static boost::shared_ptr<cache_t> create(boost::asio::io_context& io_service, const boost::filesystem::path& root,
                                           std::chrono::seconds unload_period, std::chrono::seconds clean_period,
                                           data_sync_t data_sync = ::fdatasync);
  ~cache_t();

  // Records one announced list in the index at once; its new files wait for the worker's disk work. A list the
  // repository refuses is logged and left out; the caller relays it anyway.
  void merge(const repo_key_t& key, std::vector<file_info_t> files);
  // One agent's request for the files marked '1' in mask. The answer comes through the requester, before this
  // returns or later from the worker: files are served once all are ready and open; missing ones are downloaded
  // unless a failed download's back-off still runs. A request whose mask and the key's list differ in length (a list
  // never announced, or one whose directories were refused) fails alone, with one ERROR line and no answer.
  // A repeated request of one requester for one list replaces what it waits for; the answer carries the tag of the
  // request it answers.
  void request_update(const repo_key_t& key, mask_t mask, boost::weak_ptr<cache_events_t> requester,
                      std::uint32_t tag = 0);
  // A requester whose link was busy (download_stance::asks_again) is free again: the worker serves the waiting
  // requests of key's list name and revision again, its own among them. Any thread.
  void serve_again(const repo_key_t& key);
  // Returns once the worker has done the disk work queued before the call, or has stopped: a settled repository
  // for tools and tests.
  void settle();
  // Cancels the timers and joins the worker after the job in progress; downloads that end afterwards serve nobody.
  // Idempotent.
  void stop();

 private:
  // Makes a cache whose worker has no thread of its own, and runs the worker's queue on the caller.
  friend struct inline_worker_access;

  typedef boost::shared_ptr<file_ctx_t> file_ptr_t;
  typedef std::vector<file_ptr_t> files_t;

  struct update_request_t {
    repo_key_t key;
    mask_t mask;
    files_t files;
    boost::weak_ptr<cache_events_t> requester;
    std::uint32_t tag = 0;
    bool served = false;
  };

  // One call of a requester, made once the lock is released.
  struct delivery_t {
    boost::shared_ptr<cache_events_t> requester;
    std::uint32_t tag;
    std::vector<cache_events_t::mapping_t> files;
    boost::shared_ptr<download_context_t> download;
  };
  typedef std::vector<delivery_t> deliveries_t;

  struct nonready_t {
    files_t files;
    mask_t not_ready;
    mask_t must_download;
    // The earliest end of a back-off that keeps a requested file from its download.
    boost::optional<std::chrono::steady_clock::time_point> backed_off;
  };

  typedef std::vector<file_ptr_t> unmapped_t;

  cache_t(boost::asio::io_context& io_service, const boost::filesystem::path& root, std::chrono::seconds unload_period,
          std::chrono::seconds clean_period, data_sync_t data_sync);

  nonready_t get_nonready_files(const repo_key_t& key, const mask_t& mask);
  // Answers a request from the index: the files when all are ready and open, else it is recorded and waits, and
  // missing files are handed to it for download. Ready files not yet open go to unmapped for the worker. With
  // others_first, a requester whose stance is after_others starts no download: false then, and it is served again once
  // the others have had their turn.
  bool serve_update_request(const repo_key_t& key, const mask_t& mask, std::uint32_t tag,
                            const boost::shared_ptr<cache_events_t>& requester, update_request_t* record,
                            deliveries_t& deliveries, unmapped_t& unmapped, bool others_first);
  // On the worker, without the lock: opens the files, or finds them gone or changed and returns them to missing. A
  // file that cannot be opened for want of descriptors or memory stays ready and unopened; true when one did, and
  // the worker serves the waiting requests again after shortage_retry_delay.
  bool map_files(unmapped_t unmapped);
  // On the worker, for a file lost: deletes its stale file; it is missing either way.
  void delete_stale(const file_ptr_t& file);
  // From a reader or sender of file's open copy which, found shorter or changed on disk: back to missing with one
  // WARNING, unless a newer copy already took its place. Any thread; takes the lock.
  void on_file_changed(const file_ptr_t& file, const io::served_file& which);
  // Under the lock: the kept copies of the files mask asks for that are no longer what was opened go back to missing.
  bool drop_changed_files(const std::vector<file_ptr_t>& files, const mask_t& mask);
  // Under the lock, for a file just lost: the worker deletes its stale file and serves the waiting requests again.
  void delete_lost(const file_ptr_t& file);
  // Serves again the waiting requests of key's list name and revision, every platform; all of them without key.
  void process_update_requests(const repo_key_t* key);
  // Under the lock: serves the waiting request at it, and moves it on past the request, or past its erasure when its
  // list no longer takes it. False when it waits for the others' turn (serve_update_request).
  bool serve_waiting_request(std::list<update_request_t>::iterator& it, deliveries_t& deliveries, unmapped_t& unmapped,
                             bool others_first);
  static void deliver(const delivery_t& delivery);

  void arm_unload_timer();
  void arm_clean_timer();
  void on_unload_timer(const boost::system::error_code& error);
  void on_clean_timer(const boost::system::error_code& error);

  const std::chrono::seconds unload_period_;
  const data_sync_t data_sync_;
  const std::chrono::seconds clean_period_;
  // Guards the repository, the request list, the timers and stopped_. Not recursive: nothing under it takes it
  // again, and no requester is called while it is held.
  std::mutex mutex_;
  boost::shared_ptr<repo_t> repo_;
  std::list<update_request_t> requests_;
  io::steady_timer_t unload_timer_;
  io::steady_timer_t clean_timer_;
  bool stopped_ = false;
  // Whether the worker's opens and deletions are short of descriptors or memory now.
  shortage_t shortage_;
  boost::shared_ptr<worker_t> worker_;
};

}  // namespace cache
