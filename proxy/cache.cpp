#include "proxy/cache.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <future>
#include <memory>

#include "io/detail/weak_binder.h"
#include "kern/failure_report.h"
#include "kern/last_error.h"
#include "kern/log_escape.h"
#include "kern/logger.h"
#include "kern/shortage.h"
#include "kern/trace_frame.h"
#include "proxy/cache_download_ctx.h"
#include "proxy/cache_error.h"
#include "proxy/cache_file_ctx.h"
#include "proxy/cache_repo.h"
#include "proxy/cache_worker.h"

namespace cache {

namespace {

constexpr std::chrono::milliseconds retry_grace{100};
// How long requests whose files could not be opened for want of descriptors or memory wait before the worker tries
// again: short, since a shortage of descriptors often ends with the next closed link, and long enough not to spin.
constexpr std::chrono::milliseconds shortage_retry_delay{200};

bool same_owner(const boost::weak_ptr<cache_events_t>& a, const boost::weak_ptr<cache_events_t>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

bool has_one(const cache_t::mask_t& mask) {
  return std::find(mask.begin(), mask.end(), '1') != mask.end();
}

}  // namespace

boost::shared_ptr<cache_t> cache_t::create(boost::asio::io_context& io_service, const boost::filesystem::path& root,
                                           std::chrono::seconds unload_period, std::chrono::seconds clean_period,
                                           data_sync_t data_sync) {
  boost::shared_ptr<cache_t> cache(new cache_t(io_service, root, unload_period, clean_period, std::move(data_sync)));
  cache->worker_ = worker_t::start(cache.get());
  std::lock_guard<std::mutex> lock(cache->mutex_);
  cache->arm_unload_timer();
  cache->arm_clean_timer();
  return cache;
}

cache_t::cache_t(boost::asio::io_context& io_service, const boost::filesystem::path& root,
                 std::chrono::seconds unload_period, std::chrono::seconds clean_period, data_sync_t data_sync)
    : unload_period_(unload_period),
      data_sync_(std::move(data_sync)),
      clean_period_(clean_period),
      repo_(new repo_t(root)),
      unload_timer_(io_service),
      clean_timer_(io_service) {}

cache_t::~cache_t() {
  stop();
}

void cache_t::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    unload_timer_.cancel();
    clean_timer_.cancel();
  }
  if (worker_) worker_->stop();
}

void cache_t::serve_again(const repo_key_t& key) {
  worker_->post(key);
}

void cache_t::settle() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> settled = done->get_future();
  // A job dropped unrun (the worker stopping) breaks the promise, which ends the wait too.
  worker_->post_job([done](cache_t&) { done->set_value(); });
  settled.wait();
}

void cache_t::merge(const repo_key_t& key, std::vector<file_info_t> files) {
  repo_t::link_work_t work;
  try {
    // Checks and contexts cost most of a merge: they are made before the lock is taken.
    repo_t::prepared_list_t prepared = repo_t::prepare(repo_->root(), key, files);
    std::lock_guard<std::mutex> lock(mutex_);
    work = repo_->merge(std::move(prepared));
  }
  VELMOD_CATCH_AND_REPORT(log_level::error, "[Cache] List %s revision %llu of platform %s was not recorded",
                          log_escaped(key.name).c_str(), static_cast<unsigned long long>(key.revision),
                          log_escaped(key.platform).c_str())
  if (work.files.empty()) return;
  auto shared = std::make_shared<const repo_t::link_work_t>(std::move(work));
  worker_->post_job([shared, key](cache_t& cache) {
    const boost::shared_ptr<worker_t> worker = cache.worker_;
    const std::string short_of = repo_t::carry_out(*shared, [worker] { return worker->stopping(); });
    if (!short_of.empty() && cache.shortage_.began())
      LOG_WARNING("[Cache] Files of list %s revision %llu are fetched, not linked, because of %s",
                  log_escaped(key.name).c_str(), static_cast<unsigned long long>(key.revision),
                  log_escaped(short_of).c_str());
    worker->post(key);
  });
}

void cache_t::request_update(const repo_key_t& key, mask_t mask, boost::weak_ptr<cache_events_t> requester,
                             std::uint32_t tag) {
  // Declared before the lock so that a download context made here dies, on a failure, after the lock is released.
  deliveries_t deliveries;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    const boost::shared_ptr<cache_events_t> alive = requester.lock();
    if (!alive) return;
    update_request_t* record = nullptr;
    for (update_request_t& r : requests_) {
      if (r.key == key && same_owner(r.requester, requester)) {
        record = &r;
        break;
      }
    }
    unmapped_t unmapped;
    const bool served = serve_update_request(key, mask, tag, alive, record, deliveries, unmapped, true);
    // Opening a file is disk work: the worker does it and serves the request then. A requester whose link let a
    // download stall waits for the worker too, which hands the download to the list's other requesters first.
    if (!unmapped.empty() || !served) worker_->post(key);
  } catch (...) {
    // A list the cache does not hold, or one it refused: this request fails, never the agent's link.
    report_current_exception(log_level::error, "[Cache] Update request for %s revision %llu of platform %s failed",
                             log_escaped(key.name).c_str(), static_cast<unsigned long long>(key.revision),
                             log_escaped(key.platform).c_str());
    return;
  }
  for (const delivery_t& delivery : deliveries) deliver(delivery);
}

cache_t::nonready_t cache_t::get_nonready_files(const repo_key_t& key, const mask_t& mask) {
  TRACE_FRAME();
  nonready_t result;
  result.files = repo_->get_files(key);
  if (result.files.size() != mask.size())
    THROW_D_EXCEPTION(cache_error, "Different files count in update request and repo: %d vs %d",
                      static_cast<int>(mask.size()), static_cast<int>(result.files.size()));
  result.not_ready.assign(mask.size(), '0');
  result.must_download.assign(mask.size(), '0');
  const file_ctx_t::clock_type::time_point now = file_ctx_t::clock_type::now();
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] != '1') continue;
    const file_ptr_t& file = result.files[i];
    const file_ctx_t::state_t state = file->state();
    if (state != file_ctx_t::ready) result.not_ready[i] = '1';
    if (state != file_ctx_t::not_existent) continue;
    const file_ctx_t::clock_type::time_point retry_at = file->retry_at();
    // Files that failed in one download end their back-offs microseconds apart: they go again together.
    if (retry_at <= now + retry_grace)
      result.must_download[i] = '1';
    else if (!result.backed_off || retry_at < *result.backed_off)
      result.backed_off = retry_at;
  }
  return result;
}

bool cache_t::serve_update_request(const repo_key_t& key, const mask_t& mask, std::uint32_t tag,
                                   const boost::shared_ptr<cache_events_t>& requester, update_request_t* record,
                                   deliveries_t& deliveries, unmapped_t& unmapped, bool others_first) {
  nonready_t state = get_nonready_files(key, mask);
  // A kept copy is checked before it is handed out again: a file shrunk or rewritten since is fetched anew.
  if (drop_changed_files(state.files, mask)) state = get_nonready_files(key, mask);
  if (!has_one(state.not_ready)) {
    delivery_t ready{requester, tag, {}, {}};
    const file_ctx_t::clock_type::time_point now = file_ctx_t::clock_type::now();
    const std::size_t unmapped_before = unmapped.size();
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (mask[i] != '1') continue;
      const file_ptr_t& file = state.files[i];
      // An empty file needs no disk to be served.
      if (!file->mapped() && file->info().size == 0) file->set_mapping(boost::make_shared<io::served_file>());
      const file_ctx_t::mapping_t mapping = file->mapping(now);
      if (!mapping) unmapped.push_back(file);
      ready.files.push_back(mapping);
    }
    if (unmapped.size() == unmapped_before) {
      deliveries.push_back(std::move(ready));
      if (record) record->served = true;
      return true;
    }
  }
  // A repeated request replaces what the agent waits for: it is answered with what it asked for last.
  if (record) {
    record->mask = mask;
    record->files = state.files;
    record->tag = tag;
    record->served = false;
  } else {
    requests_.push_back(update_request_t{key, mask, state.files, requester, tag, false});
  }
  if (!has_one(state.must_download)) {
    // Waits without spinning: the worker serves it again when the back-off ends.
    if (state.backed_off) worker_->wake_at(*state.backed_off);
    return true;
  }
  // Handed to it, the download would queue behind what holds its link: the files stay missing for another requester.
  switch (requester->may_download()) {
    case cache_events_t::download_stance::now:
      break;
    case cache_events_t::download_stance::after_others:
      if (others_first) return false;
      break;
    case cache_events_t::download_stance::held_back:
      worker_->wake_at(file_ctx_t::clock_type::now() + file_ctx_t::first_retry_delay);
      return true;
    case cache_events_t::download_stance::asks_again:
      return true;
  }
  download_context_t::handles_t handles(state.files.size());
  bool any = false;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (state.must_download[i] != '1') continue;
    handles[i] = state.files[i]->download_started();
    any = any || handles[i];
  }
  // Only this lock turns files in download, so a file seen missing above is still free here.
  if (!any) return true;
  deliveries.push_back(
      delivery_t{requester, tag, {}, download_context_t::create(key, state.files, std::move(handles), worker_)});
  return true;
}

void cache_t::process_update_requests(const repo_key_t* key) {
  TRACE_FRAME();
  deliveries_t deliveries;
  // Requests whose files need mappings are served in the next round, once the files are opened without the lock.
  constexpr int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    unmapped_t unmapped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.remove_if([](const update_request_t& r) { return r.served || r.requester.expired(); });
      // Requesters whose links let a download stall, served once every other has had its turn at the files.
      std::vector<std::list<update_request_t>::iterator> after_others;
      for (auto it = requests_.begin(); it != requests_.end();) {
        update_request_t& record = *it;
        bool waits = key && (record.key.name != key->name || record.key.revision != key->revision);
        for (std::size_t i = 0; !waits && i < record.mask.size() && i < record.files.size(); ++i) {
          const file_ctx_t::state_t state = record.files[i]->state();
          waits = record.mask[i] == '1' && (state == file_ctx_t::in_download || state == file_ctx_t::pending);
        }
        if (waits) {
          ++it;
          continue;
        }
        const auto at = it;
        if (!serve_waiting_request(it, deliveries, unmapped, true)) after_others.push_back(at);
      }
      for (auto it : after_others) serve_waiting_request(it, deliveries, unmapped, false);
    }
    if (unmapped.empty()) break;
    // Held back by a shortage, they wait for the worker's later try instead of spinning through the rounds.
    if (map_files(unmapped)) break;
    if (round + 1 == rounds && key) worker_->post(*key);
  }
  // Nothing here touches the cache any more: the last requester may take the cache's last reference with it.
  for (const delivery_t& delivery : deliveries) {
    try {
      deliver(delivery);
    }
    VELMOD_CATCH_AND_REPORT(log_level::error, "[Cache] A requester failed to take its update")
  }
}

bool cache_t::serve_waiting_request(std::list<update_request_t>::iterator& it, deliveries_t& deliveries,
                                    unmapped_t& unmapped, bool others_first) {
  update_request_t& record = *it;
  const boost::shared_ptr<cache_events_t> requester = record.requester.lock();
  try {
    const bool served = !requester || serve_update_request(record.key, record.mask, record.tag, requester, &record,
                                                           deliveries, unmapped, others_first);
    ++it;
    return served;
  } catch (...) {
    // Its list changed or was pruned: it would fail the same way on every later run.
    report_current_exception(log_level::error, "[Cache] Update request for %s revision %llu was dropped",
                             record.key.name.c_str(), static_cast<unsigned long long>(record.key.revision));
    it = requests_.erase(it);
    return true;
  }
}

bool cache_t::drop_changed_files(const std::vector<file_ptr_t>& files, const mask_t& mask) {
  bool dropped = false;
  for (std::size_t i = 0; i < mask.size() && i < files.size(); ++i) {
    if (mask[i] != '1' || !files[i]->mapped()) continue;
    const io::served_file::standing seen = files[i]->kept()->examine();
    if (seen == io::served_file::standing::unchanged) continue;
    // A copy that could not be looked at is not handed out; the worker opens the file afresh, which says whether
    // it changed.
    if (seen == io::served_file::standing::unknown) {
      files[i]->set_mapping(file_ctx_t::mapping_t());
      continue;
    }
    if (!files[i]->lost()) continue;
    LOG_WARNING("[Cache] File %s of the repository changed on disk and will be downloaded again",
                log_escaped(files[i]->path().string()).c_str());
    delete_lost(files[i]);
    dropped = true;
  }
  return dropped;
}

void cache_t::delete_lost(const file_ptr_t& file) {
  worker_->post_job([file](cache_t& cache) {
    cache.delete_stale(file);
    // Its requests waited for it as for a download: they are served again, and the file fetched.
    cache.worker_->wake_at(worker_t::clock_type::now());
  });
}

void cache_t::delete_stale(const file_ptr_t& file) {
  bool deleted = false;
  int code = 0;
  try {
    deleted = file->delete_lost();
    code = errno;
  }
  VELMOD_CATCH_AND_REPORT(log_level::error, "[Cache] A changed file was not deleted")
  if (deleted) {
    if (shortage_.ended()) LOG_NOTICE("[Cache] Files of the repository can be opened and deleted again");
    return;
  }
  if (code == 0) return;
  // Either way its download moves the verified file into place over the stale one.
  if (!is_shortage(code)) {
    LOG_ERROR("[Cache] Cannot delete %s, because of %s", log_escaped(file->path().string()).c_str(),
              errno_text(code).c_str());
  } else if (shortage_.began()) {
    LOG_WARNING("[Cache] Cannot delete %s, because of %s; it is replaced when it is fetched again",
                log_escaped(file->path().string()).c_str(), errno_text(code).c_str());
  }
}

void cache_t::on_file_changed(const file_ptr_t& file, const io::served_file& which) {
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = file->mapped_as(which) && file->lost();
    if (dropped) delete_lost(file);
  }
  if (dropped)
    LOG_WARNING("[Cache] File %s of the repository changed on disk and will be downloaded again",
                log_escaped(file->path().string()).c_str());
}

bool cache_t::map_files(unmapped_t unmapped) {
  std::sort(unmapped.begin(), unmapped.end());
  unmapped.erase(std::unique(unmapped.begin(), unmapped.end()), unmapped.end());
  std::vector<std::pair<file_ptr_t, file_ctx_t::mapping_t>> made;
  bool short_of = false;
  for (const file_ptr_t& file : unmapped) {
    try {
      const boost::weak_ptr<cache_t> cache = weak_from_this();
      const boost::weak_ptr<file_ctx_t> weak_file = file;
      made.emplace_back(file, file->open_mapping([cache, weak_file](const io::served_file& which) {
        const boost::shared_ptr<cache_t> alive = cache.lock();
        const file_ptr_t changed = weak_file.lock();
        if (!alive || !changed) return;
        try {
          alive->on_file_changed(changed, which);
        }
        VELMOD_CATCH_AND_REPORT(log_level::error, "[Cache] A changed file was not returned to missing")
      }));
    } catch (const cache_shortage_shell_t&) {
      // Nothing is known about the file: it stays ready, and its requests wait for the next try.
      short_of = true;
      if (shortage_.began())
        report_current_exception(log_level::warning,
                                 "[Cache] File %s of the repository is kept and served once descriptors or "
                                 "memory are free",
                                 log_escaped(file->path().string()).c_str());
    } catch (...) {
      // The default root lies in the temporary directory, where cleaners run: fetch the file again. This is the
      // worker already: the stale file goes at once.
      bool lost = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lost = file->lost();
      }
      if (!lost) continue;
      report_current_exception(log_level::warning,
                               "[Cache] File %s of the repository is gone or changed and will be downloaded again",
                               log_escaped(file->path().string()).c_str());
      delete_stale(file);
    }
  }
  if (short_of)
    worker_->wake_at(worker_t::clock_type::now() + shortage_retry_delay);
  else if (!made.empty() && shortage_.ended())
    LOG_NOTICE("[Cache] Files of the repository can be opened and deleted again");
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& mapping : made)
    if (mapping.first->state() == file_ctx_t::ready && !mapping.first->mapped())
      mapping.first->set_mapping(mapping.second);
  return short_of;
}

void cache_t::deliver(const delivery_t& delivery) {
  if (delivery.download)
    delivery.requester->on_download_needed(delivery.download);
  else
    delivery.requester->on_files_ready(delivery.tag, delivery.files);
}

void cache_t::arm_unload_timer() {
  unload_timer_.expires_after(unload_period_);
  unload_timer_.async_wait(io::detail::make_weak_binder(&cache_t::on_unload_timer, weak_from_this()));
}

void cache_t::arm_clean_timer() {
  clean_timer_.expires_after(clean_period_);
  clean_timer_.async_wait(io::detail::make_weak_binder(&cache_t::on_clean_timer, weak_from_this()));
}

// The timers only queue the work: closing idle copies and deleting are the worker's, and never run under the lock.
void cache_t::on_unload_timer(const boost::system::error_code& error) {
  // Cancelled by stop; a wait that expired just before it finds stopped_ set.
  if (error == boost::asio::error::operation_aborted) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    arm_unload_timer();
  }
  worker_->post_job([](cache_t& cache) {
    std::vector<file_ctx_t::mapping_t> idle;
    {
      std::lock_guard<std::mutex> lock(cache.mutex_);
      try {
        idle = cache.repo_->unload_files(cache.unload_period_);
      }
      VELMOD_CATCH_AND_REPORT(log_level::error, "[Cache] Idle served files were not closed")
    }
  });
}

void cache_t::on_clean_timer(const boost::system::error_code& error) {
  // Cancelled by stop; a wait that expired just before it finds stopped_ set.
  if (error == boost::asio::error::operation_aborted) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    arm_clean_timer();
  }
  worker_->post_job([](cache_t& cache) {
    repo_t::removal_t removal;
    {
      std::lock_guard<std::mutex> lock(cache.mutex_);
      removal = cache.repo_->take_old_revisions();
    }
    try {
      repo_t::carry_out(removal);
    }
    VELMOD_CATCH_AND_REPORT(log_level::error, "[Cache] Old revisions were not pruned")
  });
}

}  // namespace cache
