#include "bench/cache_waiters.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/cache_files.h"
#include "bench/support.h"
#include "proxy/cache.h"
#include "proxy/cache_names.h"
#include "proxy/download_context.h"

namespace bench {

namespace {

namespace fs = boost::filesystem;
using cache::cache_t;
using clock_type = std::chrono::steady_clock;
typedef boost::shared_ptr<srv_side::download_context_t> download_ptr;

// A crowd not served by then counts as not served at all.
constexpr std::chrono::seconds serve_limit(60);
// The server side hands a body over in pieces of about one socket read.
constexpr std::size_t body_piece = 64 * 1024;

// The answers of a whole crowd of requesters; the answer that completes the crowd stamps the time.
class tally_t : boost::noncopyable {
 public:
  tally_t(std::size_t expected, std::uint64_t file_size) : expected_(expected), file_size_(file_size) {}

  void on_ready(const std::vector<cache::cache_events_t::mapping_t>& files) {
    if (files.size() != 1 || files[0]->size() != file_size_) ++wrong_;
    if (++ready_ != expected_) return;
    const clock_type::time_point now = clock_type::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      completed_at_ = now;
    }
    wake_.notify_all();
  }
  void on_download(const download_ptr& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    downloads_.push_back(context);
  }

  // The contexts handed out so far, which the caller now runs in place of the server side.
  std::vector<download_ptr> take_downloads() {
    std::vector<download_ptr> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(downloads_);
    return taken;
  }
  // When the crowd was complete; empty when it was not within serve_limit.
  boost::optional<clock_type::time_point> wait_complete() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, serve_limit, [this] { return completed_at_.is_initialized(); });
    return completed_at_;
  }
  // Every requester answered once, each with the file, since the last reset.
  bool all_right() const { return wrong_ == 0 && ready_ == expected_; }
  // Once every answer of a phase is in.
  void reset() {
    ready_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    completed_at_.reset();
  }

 private:
  const std::size_t expected_;
  const std::uint64_t file_size_;
  std::atomic<std::size_t> ready_{0};
  std::atomic<std::size_t> wrong_{0};
  // Guards completed_at_ and downloads_.
  std::mutex mutex_;
  std::condition_variable wake_;
  boost::optional<clock_type::time_point> completed_at_;
  std::vector<download_ptr> downloads_;
};

class waiter_t : public cache::cache_events_t {
 public:
  explicit waiter_t(tally_t& tally) : tally_(tally) {}

  void on_files_ready(std::uint32_t, const std::vector<mapping_t>& files) override { tally_.on_ready(files); }
  void on_download_needed(const download_ptr& context) override { tally_.on_download(context); }

 private:
  tally_t& tally_;
};

typedef std::vector<boost::shared_ptr<waiter_t>> waiters_t;

// The threads wait at one gate, then each issues the requests of every threads-th waiter; gives the moment the
// gate opened.
clock_type::time_point issue(cache_t& cache, const cache::repo_key_t& key, const cache_t::mask_t& mask,
                             const waiters_t& waiters, unsigned threads) {
  // Guards arrived, open and failure.
  std::mutex mutex;
  std::condition_variable wake;
  unsigned arrived = 0;
  bool open = false;
  std::exception_ptr failure;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        wake.notify_all();
        wake.wait(lock, [&] { return open; });
      }
      try {
        for (std::size_t i = t; i < waiters.size(); i += threads) cache.request_update(key, mask, waiters[i]);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        failure = std::current_exception();
      }
    });
  clock_type::time_point opened;
  {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return arrived == threads; });
    open = true;
    opened = clock_type::now();
  }
  wake.notify_all();
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
  return opened;
}

// Streams the body into the context, ends it and lets it go: that hands the waiting requests to the cache's worker.
void run_download(download_ptr context, const std::string& body) {
  for (std::size_t at = 0; at < body.size(); at += body_piece)
    context->append_impl(body.data() + at, std::min(body_piece, body.size() - at));
  context->done(true);
}

struct round_t {
  std::size_t contexts = 0;
  bool served = false;
  double download_seconds = -1;
  double ready_seconds = -1;
};

round_t run_round(boost::asio::io_context& io, const fs::path& root, std::uint64_t revision, std::size_t requesters,
                  unsigned threads, std::size_t file_bytes) {
  const std::string present = sample_bytes(file_bytes, 2 * revision);
  const std::string missing = sample_bytes(file_bytes, 2 * revision + 1);
  const cache::file_info_t present_info{"present.bin", present.size(), md5_text(present)};
  const cache::file_info_t missing_info{"missing.bin", missing.size(), md5_text(missing)};
  const cache::repo_key_t key{"crowd", revision, "linux"};
  write_file(root / key.name / std::to_string(revision) / cache::stored_name(present_info), present);

  // The requesters outlive the cache, whose worker may be serving them until it is joined.
  tally_t tally(requesters, file_bytes);
  waiters_t waiters;
  for (std::size_t i = 0; i < requesters; ++i) waiters.push_back(boost::make_shared<waiter_t>(tally));
  const boost::shared_ptr<cache_t> cache = cache_t::create(io, root, std::chrono::hours(1), std::chrono::hours(1));
  cache->merge(key, {present_info, missing_info});

  round_t round;
  const clock_type::time_point asked = issue(*cache, key, {'1', '0'}, waiters, threads);
  if (const auto done = tally.wait_complete()) round.ready_seconds = seconds_between(asked, *done);
  const bool served_ready = tally.all_right();
  tally.reset();

  issue(*cache, key, {'0', '1'}, waiters, threads);
  std::vector<download_ptr> downloads = tally.take_downloads();
  round.contexts = downloads.size();
  if (downloads.size() == 1) {
    const clock_type::time_point started = clock_type::now();
    run_download(std::move(downloads.front()), missing);
    if (const auto done = tally.wait_complete()) round.download_seconds = seconds_between(started, *done);
  }
  downloads.clear();
  round.served = served_ready && tally.all_right();
  cache->stop();
  return round;
}

double best(double so_far, double figure) {
  return figure < 0 ? so_far : so_far < 0 ? figure : std::min(so_far, figure);
}

}  // namespace

waiter_figures measure_waiters(const fs::path& root, std::size_t requesters, unsigned threads, std::size_t file_bytes,
                               unsigned rounds) {
  waiter_figures figures;
  // The caches arm their timers here; they never run.
  boost::asio::io_context io;
  for (unsigned revision = 1; revision <= std::max(rounds, 1u); ++revision) {
    throw_if_stopped();
    const round_t round = run_round(io, root, revision, requesters, std::max(threads, 1u), file_bytes);
    if (figures.contexts == 1) figures.contexts = round.contexts;
    figures.all_served = figures.all_served && round.served;
    figures.download_seconds = best(figures.download_seconds, round.download_seconds);
    figures.ready_seconds = best(figures.ready_seconds, round.ready_seconds);
  }
  return figures;
}

}  // namespace bench
