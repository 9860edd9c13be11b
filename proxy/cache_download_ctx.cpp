#include "proxy/cache_download_ctx.h"

#include "kern/failure_report.h"
#include "kern/log_escape.h"
#include "kern/logger.h"
#include "kern/trace_frame.h"

namespace cache {

namespace {

cache_t::mask_t mask_of(const cache_t::download_context_t::handles_t& handles) {
  cache_t::mask_t mask;
  for (const auto& handle : handles) mask.push_back(handle ? '1' : '0');
  return mask;
}

}  // namespace

boost::shared_ptr<cache_t::download_context_t> cache_t::download_context_t::create(
    const repo_key_t& key, const files_t& files, handles_t handles, const boost::weak_ptr<worker_t>& worker) {
  const mask_t mask = mask_of(handles);
  return boost::shared_ptr<download_context_t>(new download_context_t(key, mask, files, std::move(handles), worker));
}

cache_t::download_context_t::download_context_t(const repo_key_t& key, const mask_t& mask, const files_t& files,
                                                handles_t handles, const boost::weak_ptr<worker_t>& worker)
    : srv_side::download_context_t(key, mask), files_(files), handles_(std::move(handles)), worker_(worker) {}

// The downloads a context let go of, ended unverified: each deletes its download file, which is blocking disk work
// for the cache's worker, never for the server link's strand. Until each is ended its file stays in download, so no
// other download takes it and meets the leftover under the same name. Dropped unrun (the worker stopping), it ends
// them where it goes.
struct cache_t::download_context_t::release_t {
  handles_t handles;
  bool counts_as_failure = false;

  ~release_t() { run(); }
  void run() {
    for (handle_t& handle : handles) {
      try {
        handle->download_cancelled(counts_as_failure);
      }
      VELMOD_CATCH_AND_REPORT(log_level::error, "[Cache] Download of %s was not abandoned cleanly",
                              log_escaped(handle->file()->path().string()).c_str())
    }
    handles.clear();
  }
};

// Runs on whichever thread drops the context, possibly one holding the cache's lock: the waiting requests are
// left to the worker.
cache_t::download_context_t::~download_context_t() {
  try {
    release_files(failure_counts());
  }
  VELMOD_CATCH_AND_REPORT(log_level::error, "Error in download_context_t dtor")
}

void cache_t::download_context_t::release_files(bool counts_as_failure) {
  auto release = std::make_shared<release_t>();
  release->counts_as_failure = counts_as_failure;
  for (handle_t& handle : handles_)
    if (handle && handle->active()) release->handles.push_back(std::move(handle));
  const boost::shared_ptr<worker_t> worker = worker_.lock();
  // Without a worker the cache is stopping: the files are released here, and nobody waits for them.
  if (!worker) return;
  if (release->handles.empty()) return worker->post(key);
  // The list is served again once its files are missing.
  worker->post_job([release, key = key](cache_t& cache) {
    release->run();
    cache.worker_->post(key);
  });
}

void cache_t::download_context_t::abandon(bool counts_as_failure) {
  failed_ = true;
  release_files(counts_as_failure);
}

void cache_t::download_context_t::hand_over_verified() {
  std::shared_ptr<file_ctx_t::download_t> verified(std::move(handles_[index_]));
  const boost::shared_ptr<worker_t> worker = worker_.lock();
  // Without a worker the cache is stopping: the download is abandoned as it goes.
  if (!worker) return;
  worker->post_job([verified, key = key](cache_t& cache) {
    try {
      verified->finish(cache.data_sync_);
    }
    VELMOD_CATCH_AND_REPORT(log_level::error, "[Cache] Download of %s failed",
                            log_escaped(verified->file()->path().string()).c_str())
    cache.worker_->post(key);
  });
}

void cache_t::download_context_t::store(const char* data, std::uint64_t size) {
  TRACE_FRAME();
  if (failed_) return;
  std::uint64_t left = size;
  advance();
  while (left > 0 && !failed_ && index_ < handles_.size()) {
    left -= write(data + (size - left), left);
    advance();
  }
}

std::uint64_t cache_t::download_context_t::write(const char* data, std::uint64_t size) {
  try {
    const std::uint64_t taken = handles_[index_]->write(data, size);
    if (handles_[index_]->verified()) hand_over_verified();
    return taken;
  } catch (...) {
    failed_ = true;
    // Wrong bytes are the server's violation, passed on to its link. A full or failing disk is this download's
    // failure, never the relaying pair's: the files go back to missing at once and their requests wait out the
    // back-off; the rest of the body is dropped as it arrives.
    if (!handles_[index_] || !handles_[index_]->disk_failed()) throw;
    report_current_exception(log_level::error, "[Cache] Download of list %s failed", log_escaped(key.name).c_str());
    abandon(true);
    return size;
  }
}

void cache_t::download_context_t::done(bool ok) {
  if (ok && !failed_) advance();
}

void cache_t::download_context_t::advance() {
  while (index_ < handles_.size() && !failed_) {
    const handle_t& handle = handles_[index_];
    if (handle && handle->active() && handle->missing() > 0) return;
    // A file of 0 bytes takes no byte and is verified as the body passes it.
    static const char none = 0;
    if (handle && handle->active()) write(&none, 0);
    ++index_;
  }
}

}  // namespace cache
