#pragma once

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>

namespace bench {

struct waiter_figures {
  // Download contexts handed out for the one missing file: 1 when every round handed out exactly one, otherwise
  // the count of the first round that did not.
  std::size_t contexts = 1;
  // Every requester got the requested file once, in every round, from the download and from the ready file.
  bool all_served = true;
  // From the download's first byte to the last requester's on_files_ready; best of the rounds, negative if none.
  double download_seconds = -1;
  // The baseline: from the moment the threads start asking for a ready file to the last requester's
  // on_files_ready; best of the rounds, negative if none.
  double ready_seconds = -1;
};

// Each round lets requesters ask from threads threads at once, first for a file of the list that is ready, then
// for one that is missing, whose single download it then runs with the right bytes as the server side would.
waiter_figures measure_waiters(const boost::filesystem::path& root, std::size_t requesters, unsigned threads,
                               std::size_t file_bytes, unsigned rounds);

}  // namespace bench
