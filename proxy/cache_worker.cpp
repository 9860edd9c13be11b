/*
 * Runs the cache's background thread. post, post_job and wake_at fill the shared queues under
 * mutex_ and notify wake_, and the thread loops in run_batch, which swaps out everything queued
 * under the lock and then runs the jobs before serving the lists. The stopping_ flag set by stop
 * makes every producer drop new work, and it is read again before each job and each served list.
 * start gives the thread its own shared pointer, so the worker lives until run returns.
 */
#include "proxy/cache_worker.h"

#include <algorithm>

#include "kern/failure_report.h"
#include "kern/log_escape.h"
#include "kern/logger.h"

namespace cache {

boost::shared_ptr<cache_t::worker_t> cache_t::worker_t::start(cache_t* cache) {
  boost::shared_ptr<worker_t> worker(new worker_t(cache));
  // The thread holds the worker so its queue outlives it even when the cache dies on this very thread.
  worker->thread_ = std::thread(&worker_t::run, worker);
  return worker;
}

cache_t::worker_t::worker_t(cache_t* cache) : cache_(cache) {}

cache_t::worker_t::~worker_t() {
  stop();
}

void cache_t::worker_t::post(const repo_key_t& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    const list_id_t list(key.name, key.revision);
    // Duplicates are skipped so that each list is served once per batch, and with queue_all_ set a
    // list entry adds nothing. A 65th distinct list makes the size 65, above 64, so the entries
    // give way to one run that serves everything.
    if (!queue_all_ && std::find(queued_.begin(), queued_.end(), list) == queued_.end()) queued_.push_back(list);
    if (queued_.size() > max_queued_lists) {
      queued_.clear();
      queue_all_ = true;
    }
  }
  wake_.notify_one();
}

void cache_t::worker_t::post_job(job_t job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void cache_t::worker_t::wake_at(clock_type::time_point at) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only an earlier time replaces a pending one: with a wake at 10 s pending, a wake at 20 s is
    // ignored and one at 5 s takes its place.
    if (stopping_ || (wake_at_ && *wake_at_ <= at)) return;
    wake_at_ = at;
  }
  wake_.notify_one();
}

void cache_t::worker_t::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (!thread_.joinable()) return;
  // Joining its own thread would throw, so a stop made on the worker's thread detaches it instead;
  // the thread's shared pointer keeps the worker alive until run returns.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void cache_t::worker_t::run(const boost::shared_ptr<worker_t>& self) {
  while (self->run_batch(true)) {
  }
}

bool cache_t::worker_t::run_batch(bool wait) {
  std::deque<job_t> jobs;
  std::vector<list_id_t> lists;
  bool all = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stopping_) return false;
      if (!jobs_.empty() || queue_all_ || !queued_.empty()) break;
      if (wake_at_ && clock_type::now() >= *wake_at_) {
        wake_at_.reset();
        queue_all_ = true;
        break;
      }
      if (!wait) return false;
      if (wake_at_)
        wake_.wait_until(lock, *wake_at_);
      else
        wake_.wait(lock);
    }
    // The work is swapped out so that jobs and serving run without mutex_, since a job that posts
    // more work takes the same non-recursive mutex.
    jobs.swap(jobs_);
    lists.swap(queued_);
    all = queue_all_;
    queue_all_ = false;
  }
  // Jobs always run before lists, and once run_jobs sees stopping, the short-circuit skips
  // serving.
  return run_jobs(jobs) && serve(lists, all);
}

bool cache_t::worker_t::run_jobs(std::deque<job_t>& jobs) {
  for (; !jobs.empty(); jobs.pop_front()) {
    // Checked before each job: stopping never waits for more than the job in progress.
    if (stopping()) return false;
    try {
      jobs.front()(*cache_);
    }
    VELMOD_CATCH_AND_REPORT(log_level::error, "[Cache] Disk work of the repository failed")
  }
  return true;
}

bool cache_t::worker_t::serve(const std::vector<list_id_t>& lists, bool all) {
  // A requester served here may drop the cache's last reference: the cache then dies on this thread, after its
  // destructor set stopping_, so the flag is read before each use of the cache.
  if (all) {
    if (stopping()) return false;
    try {
      cache_->process_update_requests(nullptr);
    }
    VELMOD_CATCH_AND_REPORT(log_level::error, "[Cache] Waiting update requests were not served")
    return true;
  }
  for (const list_id_t& list : lists) {
    if (stopping()) return false;
    const repo_key_t key{list.first, list.second, std::string()};
    try {
      cache_->process_update_requests(&key);
    }
    VELMOD_CATCH_AND_REPORT(log_level::error, "[Cache] Waiting update requests of %s revision %llu were not served",
                            log_escaped(key.name).c_str(), static_cast<unsigned long long>(key.revision))
  }
  return true;
}

bool cache_t::worker_t::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

}  // namespace cache
