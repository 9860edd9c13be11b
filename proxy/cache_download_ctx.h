#pragma once

#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "proxy/cache.h"
#include "proxy/cache_file_ctx.h"
#include "proxy/cache_worker.h"
#include "proxy/download_context.h"

namespace cache {

// The cache's download of the missing files of one list: the "SRS_UPDATE" body streams through store into
// the files, which are back to back in list order, each exactly its announced size. The context owns every file it
// fetches while it is in download, handing each verified one to the worker to be moved into place; when it ends or
// is abandoned, it hands the files it left unverified to the worker too, which deletes their download files, makes
// them missing again and serves the list's waiting requests, so a failed download is retried for them after its
// back-off.
class cache_t::download_context_t : public srv_side::download_context_t {
 public:
  typedef std::unique_ptr<file_ctx_t::download_t> handle_t;
  typedef std::vector<handle_t> handles_t;

  // handles runs parallel to files: the download of each file to fetch, empty for the others.
  static boost::shared_ptr<download_context_t> create(const repo_key_t& key, const files_t& files, handles_t handles,
                                                      const boost::weak_ptr<worker_t>& worker);
  ~download_context_t() override;

  void store(const char* data, std::uint64_t size) override;
  // A completed answer that ends on files of 0 bytes finishes them: no body byte ever reaches them.
  void done(bool ok) override;
  void abandon(bool counts_as_failure) override;

 private:
  download_context_t(const repo_key_t& key, const mask_t& mask, const files_t& files, handles_t handles,
                     const boost::weak_ptr<worker_t>& worker);
  // Skips files not fetched here and finishes empty ones, up to the first file still waiting for bytes.
  void advance();
  // Writes into the file at index_; a failure marks the whole download failed and passes on.
  std::uint64_t write(const char* data, std::uint64_t size);
  // The file at index_ passed its MD5: the worker moves it into place, off the server link's thread.
  void hand_over_verified();
  // The files still in download here go back to missing through the worker, which then serves the list again.
  void release_files(bool counts_as_failure);

  struct release_t;

  const files_t files_;
  handles_t handles_;
  const boost::weak_ptr<worker_t> worker_;
  std::size_t index_ = 0;
  // A write failed: the bytes that follow belong to a file already abandoned, so the rest of the body is dropped.
  bool failed_ = false;
};

}  // namespace cache
