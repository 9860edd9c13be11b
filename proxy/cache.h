#pragma once

namespace cache {

// The update cache. Its repository on disk and the repository's files are nested here; the cache's own requests,
// lock and timers complete this class where the cache is built.
class cache_t {
 public:
  class file_ctx_t;
  class repo_t;
};

}  // namespace cache
