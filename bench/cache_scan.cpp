#include "bench/cache_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/cache_files.h"
#include "bench/support.h"
#include "proxy/cache.h"
#include "proxy/cache_names.h"
#include "proxy/cache_root_lock.h"

namespace bench {

namespace {

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;

// The files spread over a few list names of the revisions the cache keeps, as after some days of updates.
constexpr unsigned list_names = 5;
constexpr unsigned revisions = 3;
// The scan reads through a buffer of this size too.
constexpr std::size_t read_chunk = 256 * 1024;

struct totals_t {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Half the names sit in a folder ("dir~rest~md5"), half not ("~name~md5"): both stored forms get parsed.
cache::file_info_t info_of(std::uint64_t index, const std::string& contents) {
  const std::string name =
      index % 2 == 0 ? "data/part" + std::to_string(index) + ".bin" : "index" + std::to_string(index) + ".xml";
  return cache::file_info_t{name, contents.size(), md5_text(contents)};
}

totals_t generate(const fs::path& root, std::uint64_t files, std::uint64_t mean_bytes) {
  totals_t made;
  // Sizes from 1 byte to twice the mean.
  const std::uint64_t size_span = 2 * std::max<std::uint64_t>(mean_bytes, 1);
  for (std::uint64_t i = 0; i < files; ++i) {
    if (i % 1000 == 0) throw_if_stopped();
    const std::uint64_t entity = i % (list_names * revisions);
    const fs::path dir =
        root / ("list" + std::to_string(entity % list_names)) / std::to_string(1 + entity / list_names);
    const std::string contents = sample_bytes(1 + (i * 2654435761u) % size_span, i);
    write_file(dir / cache::stored_name(info_of(i, contents)), contents);
    ++made.files;
    made.bytes += contents.size();
  }
  return made;
}

totals_t walk(const fs::path& root) {
  totals_t seen;
  std::vector<char> chunk(read_chunk);
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // The lock a scan leaves behind belongs to the repository, not to its files.
    if (it->path().filename() == cache::root_lock_name) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error("cannot open " + it->path().string());
    ssize_t got = 0;
    while ((got = ::read(fd, chunk.data(), chunk.size())) > 0) seen.bytes += static_cast<std::uint64_t>(got);
    ::close(fd);
    if (got < 0) throw std::runtime_error("cannot read " + it->path().string());
    ++seen.files;
  }
  return seen;
}

double best_walk(const fs::path& root, const totals_t& made, unsigned repeats) {
  double best = 1e9;
  for (unsigned i = 0; i < std::max(repeats, 1u); ++i) {
    throw_if_stopped();
    const clock_type::time_point start = clock_type::now();
    const totals_t seen = walk(root);
    best = std::min(best, seconds_between(start, clock_type::now()));
    if (seen.files != made.files || seen.bytes != made.bytes) throw std::runtime_error("the repository lost files");
  }
  return best;
}

}  // namespace

repository_figures fill_repository(const fs::path& root, std::uint64_t files, std::uint64_t mean_bytes,
                                   unsigned repeats) {
  const totals_t made = generate(root, files, mean_bytes);
  repository_figures figures;
  figures.files = made.files;
  figures.bytes = made.bytes;
  figures.walk_seconds = best_walk(root, made, repeats);
  return figures;
}

scan_figures measure_scan(const fs::path& root, std::uint64_t files, std::uint64_t mean_bytes, unsigned repeats) {
  const totals_t made = generate(root, files, mean_bytes);
  scan_figures figures;
  figures.files = made.files;
  figures.bytes = made.bytes;
  figures.scan_seconds = 1e9;
  // The cache arms its timers here; they never run.
  boost::asio::io_context io;
  for (unsigned i = 0; i < std::max(repeats, 1u); ++i) {
    throw_if_stopped();
    const clock_type::time_point start = clock_type::now();
    const boost::shared_ptr<cache::cache_t> cache =
        cache::cache_t::create(io, root, std::chrono::hours(1), std::chrono::hours(1));
    figures.scan_seconds = std::min(figures.scan_seconds, seconds_between(start, clock_type::now()));
    cache->stop();
  }
  // The scan deletes files it distrusts: had it done so, it would have timed less than the whole repository, and
  // the walk finds fewer files.
  figures.walk_seconds = best_walk(root, made, repeats);
  return figures;
}

}  // namespace bench
