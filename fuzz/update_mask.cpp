// The update request mask: agents' requests, by mask, for files of a list merged into a fresh repository, then the
// download one of them started, fed with the rest of the input. The repository already holds list "lst" revision 1
// with the file "ready.txt" ("ready\n"), so that merged lists can find a file ready.
// Input, by lines: "<list> <revision> <platform>", the first agent's mask, the same agent's second mask, then one
// "<name> <size> <md5>" per file of the merged list up to an empty line; the rest is the download's body.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "io/proto/params.h"
#include "kern/exception.h"
#include "kern/md5.h"
#include "proxy/cache.h"
#include "proxy/cache_download_ctx.h"
#include "proxy/cache_names.h"
#include "proxy/cache_worker.h"

namespace fs = boost::filesystem;

namespace cache {

// The cache as cache_t::create makes it, but its worker has no thread: the work it queues runs when run_queued is
// called, on the caller. A thread started and joined for every input would cost more than the input itself, and
// every run of an input does the same, in the same order.
struct inline_worker_access {
  static boost::shared_ptr<cache_t> create(boost::asio::io_context& io, const fs::path& root,
                                           std::chrono::seconds unload_period, std::chrono::seconds clean_period) {
    boost::shared_ptr<cache_t> cache(new cache_t(io, root, unload_period, clean_period, ::fdatasync));
    cache->worker_.reset(new cache_t::worker_t(cache.get()));
    std::lock_guard<std::mutex> lock(cache->mutex_);
    cache->arm_unload_timer();
    cache->arm_clean_timer();
    return cache;
  }

  // Until nothing is queued or due, or the worker stops.
  static void run_queued(cache_t& cache) {
    const boost::shared_ptr<cache_t::worker_t> worker = cache.worker_;
    while (worker->run_batch(false)) {
    }
  }
};

}  // namespace cache

namespace {

const std::string ready_contents = "ready\n";

std::string md5_of(const std::string& contents) {
  md5_t hasher;
  hasher.update(lstr_t(contents.size(), contents.data()));
  hasher.finish();
  return hasher.hex_digest();
}

// The text before the first blank, which is taken off text with the blank.
std::string_view word(std::string_view& text) {
  const std::size_t blank = text.find(' ');
  const std::string_view taken = text.substr(0, blank);
  text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
  return taken;
}

std::uint64_t number(std::string_view text) {
  std::uint64_t value = 0;
  io::proto::parse_decimal_u64(io::proto::params_range(text.data(), text.data() + text.size()), value);
  return value;
}

std::size_t ones(const cache::cache_t::mask_t& mask) {
  std::size_t count = 0;
  for (char c : mask) count += c == '1' ? 1 : 0;
  return count;
}

// One agent: checks each answer against what it asked, and keeps the downloads it was handed.
class requester_t : public cache::cache_events_t {
 public:
  // The tag of the request for mask.
  std::uint32_t asking(const cache::cache_t::mask_t& mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    mask_ = mask;
    masks_.push_back(mask);
    return static_cast<std::uint32_t>(masks_.size() - 1);
  }

  void on_files_ready(std::uint32_t tag, const std::vector<mapping_t>& files) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tag >= masks_.size()) fuzz::fail("an answer to a request never made");
    if (files.size() != ones(masks_[tag])) fuzz::fail("ready files differ in number from the files asked for");
    // Every byte is read, so that a file shorter than it stands for shows.
    std::vector<char> bytes;
    for (const mapping_t& file : files) {
      if (!file->is_open()) continue;
      bytes.resize(static_cast<std::size_t>(file->size()));
      if (!file->read(0, bytes.data(), bytes.size())) fuzz::fail("a ready file is shorter than it was announced");
      for (const char c : bytes) read_sum_ += static_cast<unsigned char>(c);
    }
  }

  void on_download_needed(const boost::shared_ptr<srv_side::download_context_t>& context) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (context->mask.size() != mask_.size()) fuzz::fail("a download mask differs in length from the request");
    for (std::size_t i = 0; i < mask_.size(); ++i)
      if (context->mask[i] == '1' && mask_[i] != '1') fuzz::fail("a download fetches a file nobody asked for");
    downloads_.push_back(context);
  }

  std::vector<boost::shared_ptr<srv_side::download_context_t>> take_downloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(downloads_);
  }

 private:
  // Guards the mask asked last, the bytes read and the downloads handed over.
  std::mutex mutex_;
  cache::cache_t::mask_t mask_;
  std::vector<cache::cache_t::mask_t> masks_;
  std::uint64_t read_sum_ = 0;
  std::vector<boost::shared_ptr<srv_side::download_context_t>> downloads_;
};

void request(cache::cache_t& cache, const cache::repo_key_t& key, std::string_view mask_text,
             const boost::shared_ptr<requester_t>& requester) {
  const cache::cache_t::mask_t mask(mask_text.begin(), mask_text.end());
  const std::uint32_t tag = requester->asking(mask);
  try {
    cache.request_update(key, mask, requester, tag);
  } catch (const d_exception_t_shell_t&) {
  }
}

// Deletes everything below the open directory dir, without following links. The listing goes through a buffer on
// the stack: opendir allocates 32 KiB, fresh memory under the address sanitizer every time, which cost more than the
// deletions. Entries are listed again until none is left, as deleting may move what a listing has not reached yet.
void remove_below(int dir) {
  for (bool again = true; again;) {
    again = false;
    if (::lseek(dir, 0, SEEK_SET) != 0) fuzz::fail("cannot list the repository");
    alignas(8) char listing[4096];
    for (;;) {
      const ssize_t got = ::getdents64(dir, listing, sizeof listing);
      if (got < 0) fuzz::fail("cannot list the repository");
      if (got == 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(listing + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        again = true;
        struct stat status {};
        const bool is_dir = entry->d_type == DT_DIR ||
                            (entry->d_type == DT_UNKNOWN && ::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(status.st_mode));
        if (is_dir) {
          const int below = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (below < 0) fuzz::fail("cannot open a directory of the repository");
          remove_below(below);
          ::close(below);
        }
        if (::unlinkat(dir, name, is_dir ? AT_REMOVEDIR : 0) != 0) fuzz::fail("cannot empty the repository");
      }
    }
  }
}

// The repository as every input finds it: list "lst" revision 1 with the ready file alone. Its directory is made
// once, in memory where the machine allows, and emptied for each input; the ready file is a link to one copy made
// once.
const fs::path& fresh_root() {
  static const fuzz::scratch_dir scratch(fuzz::memory_backed_dir());
  static const fs::path root = scratch.path() / "root";
  static const cache::file_info_t ready{"ready.txt", ready_contents.size(), md5_of(ready_contents)};
  static const std::string ready_leaf = cache::stored_name(ready);
  static const int kept = [] {
    std::FILE* stored = std::fopen((scratch.path() / ready_leaf).c_str(), "wb");
    if (!stored || std::fwrite(ready_contents.data(), 1, ready_contents.size(), stored) != ready_contents.size())
      fuzz::fail("cannot store the ready file");
    std::fclose(stored);
    fs::create_directories(root);
    return ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }();
  static const int root_dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (kept < 0 || root_dir < 0) fuzz::fail("cannot open the scratch directory");
  remove_below(root_dir);
  if (::mkdirat(root_dir, "lst", 0700) != 0) fuzz::fail("cannot make the list directory");
  const int list = ::openat(root_dir, "lst", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool made = list >= 0 && ::mkdirat(list, "1", 0700) == 0;
  const int revision = made ? ::openat(list, "1", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  const bool linked = revision >= 0 && ::linkat(kept, ready_leaf.c_str(), revision, ready_leaf.c_str(), 0) == 0;
  if (revision >= 0) ::close(revision);
  if (list >= 0) ::close(list);
  if (!linked) fuzz::fail("cannot store the ready file");
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::input_reader input(data, size);
  std::string_view key_line = input.line();
  cache::repo_key_t key;
  key.name = std::string(word(key_line));
  key.revision = number(word(key_line));
  key.platform = std::string(key_line);
  const std::string_view first_mask = input.line();
  const std::string_view second_mask = input.line();
  std::vector<cache::file_info_t> files;
  for (std::string_view line = input.line(); !line.empty(); line = input.line()) {
    cache::file_info_t file;
    file.name = std::string(word(line));
    file.size = number(word(line));
    file.md5 = std::string(line);
    files.push_back(std::move(file));
  }
  const std::string_view body = input.rest();

  const fs::path& root = fresh_root();
  // The cache's timers never expire within an input; one loop serves every input, and the waits that stop cancels
  // are run off after it, so that none piles up.
  static boost::asio::io_context io;
  const boost::shared_ptr<cache::cache_t> cache =
      cache::inline_worker_access::create(io, root, std::chrono::seconds(600), std::chrono::seconds(3600));
  cache->merge(key, files);
  cache::inline_worker_access::run_queued(*cache);
  const auto agent = boost::make_shared<requester_t>();
  const auto other = boost::make_shared<requester_t>();
  request(*cache, key, first_mask, agent);
  request(*cache, key, first_mask, other);
  request(*cache, key, second_mask, agent);
  // The mappings the requests wait for, and the answers once they are made.
  cache::inline_worker_access::run_queued(*cache);
  // From here on no download that ends serves anybody, so every run of an input does the same.
  cache->stop();
  io.restart();
  io.poll();

  std::vector<boost::shared_ptr<srv_side::download_context_t>> downloads = agent->take_downloads();
  if (!downloads.empty()) {
    const boost::shared_ptr<srv_side::download_context_t>& download = downloads.front();
    try {
      download->append_impl(body.data(), body.size());
      download->done(true);
    } catch (const d_exception_t_shell_t&) {
    }
  }
  return 0;
}
