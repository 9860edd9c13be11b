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
  // Whether the requester's server link can run a download now. While it cannot, its request waits and another
  // requester fetches the files: held_back (an answer stalled on the link) is looked at again after a first back-off
  // step, since that answer's end serves only its own list again; asks_again (the requester holds its link: a command
  // of its own streams into it, or a download given back for one still has its answer due) waits with no clock until
  // the requester calls serve_again once its link is free. after_others: the link's server let a download stall, so
  // every other waiting requester whose link can run it is handed the download first, and this one only when none
  // took it. Called under the cache's lock, from any thread.
  enum class download_stance : std::uint8_t { now, after_others, held_back, asks_again };
  virtual download_stance may_download() const { return download_stance::now; }
};

}  // namespace cache
