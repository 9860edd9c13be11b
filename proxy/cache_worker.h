#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/cache.h"

namespace cache {

// The cache's own thread: it does the repository's blocking disk work (directories, hard links, opening served files,
// moving downloads into place, deleting what abandoned ones left, pruning) and serves waiting update requests again
// when files turn ready or missing. Downloads end on any thread, often one that holds the cache's lock, so they only
// post their list here and this thread takes the lock. Jobs run in the order posted, each before the runs of the lists
// posted after it.
class cache_t::worker_t : public boost::enable_shared_from_this<cache_t::worker_t>, boost::noncopyable {
 public:
  // Lists queued for a run; beyond this many distinct ones the next run serves every waiting request instead.
  static constexpr std::size_t max_queued_lists = 64;

  // The cache joins the worker before it dies, so a plain pointer reaches it; the worker never keeps it alive,
  // which would let it outlive its owner and the event loop of its timers.
  static boost::shared_ptr<worker_t> start(cache_t* cache);
  ~worker_t();

  typedef std::function<void(cache_t&)> job_t;
  typedef std::chrono::steady_clock clock_type;

  // Queues a run for the key's list name and revision; nothing after stop.
  void post(const repo_key_t& key);
  // Queues disk work; dropped after stop. Their number is bounded by the files of the repository (one per pending
  // file, verified download or download context that let go of its files) and one per timer period.
  void post_job(job_t job);
  // Serves every waiting request at at, when a back-off ends; an earlier wake keeps its time.
  void wake_at(clock_type::time_point at);
  bool stopping();
  // Ends the thread and joins it; when called from the thread itself (the cache dying there), lets it end alone.
  void stop();

 private:
  typedef std::pair<std::string, std::uint64_t> list_id_t;

  // Runs queued work on the caller: a cache made without the thread (tools that drive one cache after another).
  friend struct inline_worker_access;

  explicit worker_t(cache_t* cache);
  static void run(const boost::shared_ptr<worker_t>& self);
  // One batch of what is queued, or of every waiting request once the wake time has come, waiting for it when wait
  // is set; false once stopping, or when nothing was due and wait is not set.
  bool run_batch(bool wait);
  // One batch of queued runs; false once stopping.
  bool serve(const std::vector<list_id_t>& lists, bool all);
  bool run_jobs(std::deque<job_t>& jobs);

  cache_t* const cache_;
  // Guards jobs_, queued_, queue_all_, wake_at_ and stopping_; the thread waits on wake_ for them.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<job_t> jobs_;
  // In the order posted, so that lists are served in the order their requests came; a handful at most.
  std::vector<list_id_t> queued_;
  bool queue_all_ = false;
  boost::optional<clock_type::time_point> wake_at_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace cache
