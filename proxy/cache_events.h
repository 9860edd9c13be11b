#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

#include "io/served_file.h"

namespace srv_side {
class download_context_t;
}

namespace cache {

// How the update cache answers one requester (the proxy connection of one agent). The cache keeps requesters by
// weak reference only and calls them without holding its lock, from the requesting thread or from its worker.
class cache_events_t {
 public:
  // A ready file open for serving (read through its descriptor), shared with the cache until it is idle.
  typedef boost::shared_ptr<const io::served_file> mapping_t;

  virtual ~cache_events_t() = default;
  // Every requested file is ready: the open files, in list order, for the request that gave tag.
  virtual void on_files_ready(std::uint32_t tag, const std::vector<mapping_t>& files) = 0;
  // Files are missing: the download to run against the server. Dropping it abandons the download.
  virtual void on_download_needed(const boost::shared_ptr<srv_side::download_context_t>& context) = 0;
  // False while the requester's server link cannot run a download soon (an answer stalled on it): its request waits
  // and another requester fetches the files. Called under the cache's lock, from any thread.
  virtual bool may_download() const { return true; }
};

}  // namespace cache
