#include "proxy/cache.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/log_capture.h"
#include "proxy/cache_download_ctx.h"
#include "proxy/cache_error.h"
#include "proxy/cache_names.h"
#include "proxy/cache_root.h"
#include "proxy/cache_test_support.h"
#include "proxy/cache_worker.h"
#include "support/eventually.h"
#include "support/served_bytes.h"
#include "support/socket_limits.h"

namespace {

namespace fs = boost::filesystem;
using cache::cache_t;

// The directory the owner seam reports as another user's.
ino_t foreign_inode = 0;

// The owner seam's other use: at its looks_left-th look at the directory short_at, the process runs out of
// descriptors, so the disk work that made that look fails at its next open.
ino_t short_at = 0;
int looks_left = 0;
std::unique_ptr<test_support::descriptor_limit_t> lowered_limit;

// The undefined behaviour sanitizer, built beside the address sanitizer, checks a dynamic type through a pipe of its
// own: out of descriptors, it takes every such check for a fault, so the shortage tests run in the other builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool type_checks_need_descriptors = true;
#else
constexpr bool type_checks_need_descriptors = false;
#endif

uid_t short_of_descriptors_after_looks(const struct stat& status) {
  if (status.st_ino == short_at && --looks_left == 0)
    lowered_limit = std::make_unique<test_support::descriptor_limit_t>();
  return status.st_uid;
}
using cache::file_info_t;
using cache::repo_key_t;

file_info_t info_of(const std::string& name, const std::string& contents) {
  return {name, contents.size(), cache_test::md5_of(contents)};
}

cache_t::mask_t mask_of(const std::string& text) {
  return cache_t::mask_t(text.begin(), text.end());
}

// A requester that records its answers as text: "ready:<contents>,..." or "download:<mask>".
class recorder_t : public cache::cache_events_t {
 public:
  void on_files_ready(std::uint32_t, const std::vector<mapping_t>& files) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      files_ = files;
    }
    std::string text = "ready:";
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i != 0) text += ",";
      if (files[i]->is_open()) text += test_support::served_bytes(*files[i]);
    }
    record(text, nullptr);
  }
  void on_download_needed(const boost::shared_ptr<srv_side::download_context_t>& context) override {
    record("download:" + std::string(context->mask.begin(), context->mask.end()), context);
  }
  download_stance may_download() const override { return stance.load(); }

  // What the requester's link says of a download now; the test sets it.
  std::atomic<download_stance> stance{download_stance::now};

  // The answers so far, once there are at least n; what there is after the wait otherwise. Answers may come from
  // the cache's worker, which does the disk work first.
  std::vector<std::string> answers(std::size_t n = 0,
                                   std::chrono::milliseconds wait = std::chrono::milliseconds(60000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, wait, [&] { return answers_.size() >= n; });
    return answers_;
  }
  // The open files of the last ready answer.
  std::vector<mapping_t> files() {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
  }
  // The last download handed over, which the test now runs in place of the server side.
  boost::shared_ptr<srv_side::download_context_t> take_download() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(download_);
  }

 private:
  void record(const std::string& text, const boost::shared_ptr<srv_side::download_context_t>& download) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back(text);
      if (download) download_ = download;
    }
    wake_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> answers_;
  std::vector<mapping_t> files_;
  boost::shared_ptr<srv_side::download_context_t> download_;
};

// Streams a body into a download the way the server side does, then ends it and drops it.
// Wrong bytes are the server's violation and end its link; a disk that fails throws nothing into the link.
void run_download(boost::shared_ptr<srv_side::download_context_t> download, const std::vector<std::string>& chunks,
                  bool ok, bool only_the_disk_fails = false) {
  download->make_request();
  for (const std::string& chunk : chunks) {
    if (only_the_disk_fails) {
      EXPECT_NO_THROW(download->append_impl(chunk.data(), chunk.size()));
      continue;
    }
    try {
      download->append_impl(chunk.data(), chunk.size());
    } catch (const cache::cache_error_shell_t&) {
      break;  // the text layer stops feeding a writer that failed
    }
  }
  download->done(ok);
}

// A repository holding list "lst" revision 5 for platform "win", some of its files already on disk.
class cache_fixture : public ::testing::Test {
 protected:
  const repo_key_t key{"lst", 5, "win"};

  // present has one character per file: '1' for a file stored before the cache starts.
  void start(const std::vector<std::string>& contents, const std::string& present,
             cache_t::data_sync_t data_sync = ::fdatasync) {
    std::vector<file_info_t> list;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      list.push_back(info_of("f" + std::to_string(i), contents[i]));
      if (present[i] == '1')
        cache_test::write_file(root() / "lst" / "5" / cache::stored_name(list.back()), contents[i]);
    }
    cache = cache_t::create(io, root(), std::chrono::seconds(600), std::chrono::seconds(3600), data_sync);
    cache->merge(key, list);
    cache->settle();
  }
  fs::path root() const { return top.path() / "root"; }
  // What a fresh requester gets for mask: the state of the files it names.
  std::string ask(const std::string& mask) {
    const auto asking = boost::make_shared<recorder_t>();
    cache->request_update(key, mask_of(mask), asking);
    const std::vector<std::string> got = asking->answers(1, std::chrono::seconds(10));
    return got.empty() ? "wait" : got.front();
  }

  // The line that gives the reason of the one failed update request for list reported after the first `from` lines
  // (the report gives it below the request's line); empty when none is, "several" when more are.
  std::string failure_reported(std::size_t from, const std::string& list) const {
    const std::vector<std::string> lines = log.lines();
    std::string reason;
    std::size_t found = 0;
    for (std::size_t i = from; i + 1 < lines.size(); ++i) {
      if (lines[i].find("[Cache] Update request for " + list + " revision") == std::string::npos ||
          lines[i].find(" failed because of ") == std::string::npos)
        continue;
      ++found;
      reason = lines[i + 1];
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    }
    return found > 1 ? "several" : reason;
  }

  static bool ends_with(const std::string& text, const std::string& end) {
    return !end.empty() && text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  }

  bool logged(const std::string& text) const {
    for (const std::string& line : log.lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  log_capture_t log;
  cache_test::temp_dir_t top;
  boost::asio::io_context io;
  boost::shared_ptr<cache_t> cache;
};

const std::vector<std::string> three = {"alpha", "bravo-7", "cc"};

struct request_step_t {
  int requester;  // index into the case's requesters; -1 for one that is gone already
  std::string mask;
  std::string expected;  // "ready:...", "download:<mask>", "wait", "none" or the failure text
  std::string list = "lst";
};

struct request_case_t {
  const char* name;
  std::string present;
  std::vector<request_step_t> steps;
};

TEST_F(cache_fixture, UpdateRequestsAreAnsweredFromTheRepositoryOrStartOneDownload) {
  const std::vector<request_case_t> cases = {
      {"all ready", "111", {{0, "101", "ready:alpha,cc"}}},
      {"an unrequested file may be missing", "101", {{0, "101", "ready:alpha,cc"}}},
      {"one missing", "110", {{0, "011", "download:001"}}},
      {"a second requester waits for the file in download",
       "110",
       {{0, "001", "download:001"}, {1, "011", "wait"}, {1, "100", "ready:alpha"}}},
      {"a mask of the wrong length", "111", {{0, "10", "Different files count in update request and repo: 2 vs 3"}}},
      {"a list never announced",
       "111",
       {{0, "1", "Different files count in update request and repo: 1 vs 0", "other"}, {0, "", "ready:", "other"}}},
      {"a requester that is gone", "110", {{-1, "001", "none"}, {0, "001", "download:001"}}},
      {"the same agent asking twice", "111", {{0, "001", "ready:cc"}, {0, "001", "ready:cc"}}},
      {"the same agent asking again while waiting", "100", {{0, "010", "download:010"}, {0, "011", "download:001"}}},
  };
  for (const request_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    cache.reset();
    fs::remove_all(root());
    start(three, c.present);
    std::vector<boost::shared_ptr<recorder_t>> requesters = {boost::make_shared<recorder_t>(),
                                                             boost::make_shared<recorder_t>()};
    for (const request_step_t& step : c.steps) {
      boost::weak_ptr<cache::cache_events_t> requester;
      if (step.requester >= 0)
        requester = requesters[step.requester];
      else
        requester = boost::make_shared<recorder_t>();
      const std::size_t before = step.requester >= 0 ? requesters[step.requester]->answers().size() : 0;
      std::string got = "none";
      const std::size_t logged_before = log.lines().size();
      try {
        cache->request_update({step.list, 5, "win"}, mask_of(step.mask), requester);
        // A failed request is answered with nothing but its ERROR report.
        const std::string reason = failure_reported(logged_before, step.list);
        if (!reason.empty()) got = ends_with(reason, step.expected) ? step.expected : reason;
        if (got == "none" && step.requester >= 0) {
          // Long enough for the worker's disk work, short enough for a request that must wait.
          const std::chrono::milliseconds wait(step.expected == "wait" ? 300 : 10000);
          const std::vector<std::string> answers = requesters[step.requester]->answers(before + 1, wait);
          got = answers.size() == before ? "wait" : answers.back();
          ASSERT_LE(answers.size(), before + 1);
        }
      } catch (const cache::cache_error_shell_t& e) {
        got = e.what();
      }
      EXPECT_EQ(got, step.expected) << step.mask;
    }
  }
}

// A list directory of another user, or a revision directory that is a planted link, could hand the proxy someone
// else's bytes or take its downloads elsewhere: the list is held as never announced, and nothing goes through it.
TEST_F(cache_fixture, AListBehindADirectoryNotOursIsNeverStoredOrServed) {
  const fs::path outside = top.path() / "outside";
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a revision directory that is a link",
       [&] {
         fs::create_directories(root() / "lst");
         fs::create_symlink(outside, root() / "lst" / "5");
       }},
      {"a list directory of another user",
       [&] {
         fs::create_directories(root() / "lst" / "5");
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown((root() / "lst").c_str(), 65534, 65534), 0);
           return;
         }
         // Only root can hand a directory over; the checks see it through their owner seam instead.
         struct stat status {};
         ASSERT_EQ(::stat((root() / "lst").c_str(), &status), 0);
         foreign_inode = status.st_ino;
         cache::owner_of = [](const struct stat& s) { return s.st_ino == foreign_inode ? uid_t(65534) : s.st_uid; };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache.reset();
    fs::remove_all(root());
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::create_directories(root());
    fs::permissions(root(), fs::owner_all);
    c.plant();
    const std::size_t logged_before = log.lines().size();
    start(three, "000");

    const auto asking = boost::make_shared<recorder_t>();
    cache->request_update(key, mask_of("111"), asking);
    cache->settle();
    EXPECT_TRUE(asking->answers(1, std::chrono::milliseconds(300)).empty()) << "no download, no files";
    const std::string reason = failure_reported(logged_before, "lst");
    EXPECT_TRUE(ends_with(reason, "Different files count in update request and repo: 3 vs 0")) << reason;
    EXPECT_TRUE(fs::is_empty(outside));
    cache.reset();
    cache::owner_of = [](const struct stat& s) { return s.st_uid; };
  }
}

TEST_F(cache_fixture, OneDownloadServesEveryWaitingRequesterWithWhatItAskedLast) {
  start(three, "100");
  const auto first = boost::make_shared<recorder_t>();
  const auto second = boost::make_shared<recorder_t>();
  cache->request_update(key, mask_of("011"), first);
  cache->request_update(key, mask_of("001"), second);
  cache->request_update(key, mask_of("111"), first);
  ASSERT_EQ(first->answers(1), std::vector<std::string>{"download:011"});
  ASSERT_TRUE(second->answers(1, std::chrono::milliseconds(300)).empty());

  std::vector<std::string> bytes;
  for (char ch : three[1] + three[2]) bytes.push_back(std::string(1, ch));
  run_download(first->take_download(), bytes, true);

  EXPECT_EQ(first->answers(2), (std::vector<std::string>{"download:011", "ready:alpha,bravo-7,cc"}));
  EXPECT_EQ(second->answers(1), std::vector<std::string>{"ready:cc"});
  EXPECT_EQ(cache_test::read_file(root() / "lst" / "5" / cache::stored_name(info_of("f2", "cc"))), "cc");
}

// A requester whose link is busy is handed no download until it asks again; one it gives back unstarted goes to the
// next waiter at once, with no back-off.
TEST_F(cache_fixture, ARequesterWhoseLinkIsBusyLeavesTheDownloadToAnotherWithoutABackOff) {
  start(three, "100");
  const auto busy = boost::make_shared<recorder_t>();
  busy->stance = cache::cache_events_t::download_stance::asks_again;
  cache->request_update(key, mask_of("010"), busy);
  EXPECT_TRUE(busy->answers(1, std::chrono::milliseconds(300)).empty());
  busy->stance = cache::cache_events_t::download_stance::now;
  cache->serve_again(key);
  ASSERT_EQ(busy->answers(1), std::vector<std::string>{"download:010"});

  const auto free = boost::make_shared<recorder_t>();
  cache->request_update(key, mask_of("010"), free);
  busy->stance = cache::cache_events_t::download_stance::asks_again;
  busy->take_download().reset();
  EXPECT_EQ(free->answers(1), std::vector<std::string>{"download:010"});
  run_download(free->take_download(), {"bravo-7"}, true);
  EXPECT_EQ(free->answers(2).back(), "ready:bravo-7");
  EXPECT_EQ(busy->answers(2).back(), "ready:bravo-7") << "ready files need no download";
  EXPECT_FALSE(logged("the next one waits"));
}

// A requester whose link let a download stall is handed a download only when no other waiting requester takes it:
// alone it still gets one, and behind another it waits, though it asked first.
TEST_F(cache_fixture, ARequesterWhoseServerLetADownloadStallFetchesOnlyWhatNoOtherTakes) {
  start(three, "100");
  const auto stalled = boost::make_shared<recorder_t>();
  stalled->stance = cache::cache_events_t::download_stance::after_others;
  cache->request_update(key, mask_of("010"), stalled);
  ASSERT_EQ(stalled->answers(1), std::vector<std::string>{"download:010"}) << "the only link there is";

  const auto other = boost::make_shared<recorder_t>();
  cache->request_update(key, mask_of("010"), other);
  stalled->take_download().reset();
  ASSERT_EQ(other->answers(1), std::vector<std::string>{"download:010"});
  EXPECT_EQ(1u, stalled->answers(2, std::chrono::milliseconds(300)).size()) << "handed to the stalled link again";
  run_download(other->take_download(), {"bravo-7"}, true);
  EXPECT_EQ(stalled->answers(2).back(), "ready:bravo-7");
}

struct failed_download_t {
  const char* name;
  std::vector<std::string> chunks;
  bool ok;
};

TEST_F(cache_fixture, AFailedDownloadReturnsItsFilesToMissingAndTheFirstWaiterRetries) {
  const std::vector<failed_download_t> cases = {
      {"a body shorter than announced", {"bravo"}, true},
      {"wrong bytes", {"bravo-7", "cx"}, true},
      {"no answer", {}, false},
  };
  for (const failed_download_t& c : cases) {
    SCOPED_TRACE(c.name);
    cache.reset();
    fs::remove_all(root());
    start(three, "100");
    const auto first = boost::make_shared<recorder_t>();
    const auto second = boost::make_shared<recorder_t>();
    cache->request_update(key, mask_of("011"), first);
    cache->request_update(key, mask_of("011"), second);
    ASSERT_EQ(first->answers(1).size(), 1u);
    run_download(first->take_download(), c.chunks, c.ok);

    ASSERT_EQ(first->answers(2).size(), 2u);
    const std::string retry = first->answers()[1];
    EXPECT_TRUE(retry == "download:011" || retry == "download:001") << retry;
    EXPECT_TRUE(second->answers().empty());
    for (fs::directory_iterator it(root() / "lst" / "5"), end; it != end; ++it)
      EXPECT_NE(it->path().filename().string().back(), '~') << "download leftovers are deleted";

    run_download(first->take_download(), {retry == "download:011" ? "bravo-7cc" : "cc"}, true);
    EXPECT_EQ(first->answers(3).back(), "ready:bravo-7,cc");
    EXPECT_EQ(second->answers(1), std::vector<std::string>{"ready:bravo-7,cc"});
  }
}

TEST_F(cache_fixture, ThousandConcurrentRequestersOfAMissingFileCauseOneDownload) {
  start(three, "110");
  constexpr std::size_t requester_count = 1000;
  constexpr std::size_t thread_count = 8;
  std::vector<boost::shared_ptr<recorder_t>> requesters;
  for (std::size_t i = 0; i < requester_count; ++i) requesters.push_back(boost::make_shared<recorder_t>());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < thread_count; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < requester_count; i += thread_count)
        cache->request_update(key, mask_of("101"), requesters[i]);
    });
  for (std::thread& thread : threads) thread.join();

  // The download may be handed out by the worker once the list's files are settled on disk.
  const auto answered = [&] {
    std::size_t count = 0;
    for (const auto& requester : requesters) count += requester->answers().size();
    return count;
  };
  ASSERT_TRUE(test_support::eventually([&] { return answered() != 0; }));
  // A second download would be handed out by work the worker still has queued.
  cache->settle();
  boost::shared_ptr<srv_side::download_context_t> download;
  boost::shared_ptr<recorder_t> holder;
  for (const auto& requester : requesters) {
    const std::vector<std::string> got = requester->answers();
    if (got.empty()) continue;
    ASSERT_EQ(got, std::vector<std::string>{"download:001"});
    ASSERT_FALSE(download) << "a second download of the same file";
    download = requester->take_download();
    holder = requester;
  }
  ASSERT_TRUE(download);
  run_download(std::move(download), {"cc"}, true);
  for (const auto& requester : requesters) {
    // The requester that ran the download is served after its download answer.
    const std::size_t expected = requester == holder ? 2 : 1;
    const std::vector<std::string> got = requester->answers(expected);
    ASSERT_EQ(got.size(), expected);
    EXPECT_EQ(got.back(), "ready:alpha,cc");
  }
}

struct body_case_t {
  const char* name;
  std::string mask;
  std::vector<std::string> chunks;
  bool ok;
  std::string expected;  // what a later request for the same mask gets
};

TEST_F(cache_fixture, ADownloadBodyFillsTheMarkedFilesBackToBackInListOrder) {
  const std::vector<std::string> four = {"abcd", "efghijk", "lmn", ""};
  const std::vector<body_case_t> cases = {
      {"one chunk", "1010", {"abcdlmn"}, true, "ready:abcd,lmn"},
      {"chunks of one byte", "1010", {"a", "b", "c", "d", "l", "m", "n"}, true, "ready:abcd,lmn"},
      {"bytes beyond the last file", "1010", {"abcdlmn", "xxxxx"}, true, "ready:abcd,lmn"},
      {"ranges that split a file", "0110", {"efghi", "jklmn"}, true, "ready:efghijk,lmn"},
      {"an empty file after the last byte", "0011", {"lmn"}, true, "ready:lmn,"},
      {"a whole body of a download that failed later", "1010", {"abcdlmn"}, false, "ready:abcd,lmn"},
      {"only an empty file", "0001", {}, true, "ready:"},
      {"a file with wrong bytes", "1010", {"abcdlmx"}, true, "download:0010"},
      {"a body cut short", "1010", {"abcdl"}, true, "download:0010"},
  };
  for (const body_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    cache.reset();
    fs::remove_all(root());
    start(four, "0000");
    boost::shared_ptr<srv_side::download_context_t> download;
    {
      // The requester is gone before the download ends, so nobody retries it behind the test's back.
      const auto requester = boost::make_shared<recorder_t>();
      cache->request_update(key, mask_of(c.mask), requester);
      ASSERT_EQ(requester->answers(1), std::vector<std::string>{"download:" + c.mask});
      download = requester->take_download();
    }
    run_download(std::move(download), c.chunks, c.ok);
    EXPECT_EQ(ask(c.mask), c.expected);
  }
}

TEST_F(cache_fixture, ARefusedListIsLoggedAndLeavesTheCacheWorking) {
  start(three, "111");
  EXPECT_NO_THROW(cache->merge({"../up", 1, "win"}, {info_of("x", "x")}));
  bool logged = false;
  for (const std::string& line : log.lines()) logged |= line.find("../up") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(fs::exists(top.path() / "up"));
  EXPECT_EQ(ask("111"), "ready:alpha,bravo-7,cc");
}

TEST_F(cache_fixture, ThePruningTimerDropsOldRevisionsPeriodically) {
  cache = cache_t::create(io, root(), std::chrono::seconds(1), std::chrono::seconds(1));
  std::thread loop([this] { io.run(); });
  const auto pruned = [this](std::uint64_t revision) {
    return test_support::eventually([&] { return !fs::exists(root() / "lst" / std::to_string(revision)); });
  };
  // The worker makes a new revision's directory after the merge.
  const auto made = [this](std::uint64_t revision) {
    EXPECT_TRUE(test_support::eventually([&] { return fs::exists(root() / "lst" / std::to_string(revision)); }));
  };
  for (std::uint64_t revision = 1; revision <= 4; ++revision)
    cache->merge({"lst", revision, "win"}, {info_of("f", std::to_string(revision))});
  made(4);
  EXPECT_TRUE(pruned(1));
  cache->merge({"lst", 5, "win"}, {info_of("f", "5")});
  made(5);
  EXPECT_TRUE(pruned(2)) << "the timer runs again";
  EXPECT_TRUE(fs::exists(root() / "lst" / "3"));
  // Stopping cancels the timers, which is what lets the loop run out.
  cache->stop();
  loop.join();
}

// Gone, of another size, or rewritten in place with bytes of the same size before any copy of it was opened.
TEST_F(cache_fixture, AReadyFileGoneOrChangedOnDiskIsFetchedAgain) {
  const fs::path dir = root() / "lst" / "5";
  const fs::path rewritten = dir / cache::stored_name(info_of("f0", three[0]));
  // Stored long before it is served, as a real file is: a rewrite within the clock's tick would look the same.
  cache_test::write_file(rewritten, three[0]);
  fs::last_write_time(rewritten, fs::last_write_time(rewritten) - 24 * 3600);
  start(three, "011");
  fs::remove(dir / cache::stored_name(info_of("f1", three[1])));
  cache_test::write_file(dir / cache::stored_name(info_of("f2", three[2])), "changed size");
  cache_test::write_file(rewritten, "ALPHA");
  const auto agent = boost::make_shared<recorder_t>();
  cache->request_update(key, mask_of("111"), agent);
  ASSERT_EQ(agent->answers(1), std::vector<std::string>{"download:111"});
  EXPECT_TRUE(logged("f1~" + cache_test::md5_of(three[1]) + " of the repository is gone or changed"));
  EXPECT_TRUE(logged("its size changed"));
  EXPECT_TRUE(logged("it was written after it was verified"));
  EXPECT_FALSE(fs::exists(dir / cache::stored_name(info_of("f2", three[2])))) << "the stale file makes room";
  run_download(agent->take_download(), {three[0] + three[1] + three[2]}, true);
  EXPECT_EQ(agent->answers(2).back(), "ready:alpha,bravo-7,cc");
}

// What a directory holds, path by path, to show that nothing was written into it or read from it.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
    found[it->path().string()] = fs::is_regular_file(it->path()) ? cache_test::read_file(it->path()) : "<dir>";
  return found;
}

// A link planted after the cache took the list, in place of its revision directory, its list directory or a stored
// file, is never followed: the planted target keeps what it holds, nothing of it is served, and the files it hid
// are missing again. Through a directory link the download fails on the disk's side, never on the pair's.
TEST_F(cache_fixture, ALinkPlantedUnderTheRootIsNeverFollowed) {
  const fs::path outside = top.path() / "outside";
  const std::string stored = cache::stored_name(info_of("f0", three[0]));
  const struct {
    const char* name;
    std::function<void()> plant;
    bool stores;
  } cases[] = {
      {"the revision directory",
       [&] {
         fs::rename(root() / "lst" / "5", outside);
         fs::create_symlink(outside, root() / "lst" / "5");
       },
       false},
      {"the list directory",
       [&] {
         fs::rename(root() / "lst", outside);
         fs::create_symlink(outside, root() / "lst");
       },
       false},
      {"a stored file",
       [&] {
         fs::create_directories(outside);
         cache_test::write_file(outside / stored, three[0]);
         fs::remove(root() / "lst" / "5" / stored);
         fs::create_symlink(outside / stored, root() / "lst" / "5" / stored);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache.reset();
    fs::remove_all(root());
    fs::remove_all(outside);
    start(three, "100");
    c.plant();
    const std::map<std::string, std::string> planted = contents_of(outside);

    const auto agent = boost::make_shared<recorder_t>();
    cache->request_update(key, mask_of("100"), agent);
    ASSERT_EQ(agent->answers(1), std::vector<std::string>{"download:100"}) << "the hidden file is missing again";
    run_download(agent->take_download(), {three[0]}, true, !c.stores);
    if (c.stores) {
      EXPECT_EQ(agent->answers(2).back(), "ready:alpha");
      EXPECT_EQ(cache_test::read_file(root() / "lst" / "5" / stored), three[0]);
      EXPECT_FALSE(fs::is_symlink(root() / "lst" / "5" / stored));
    } else {
      cache->settle();
      EXPECT_TRUE(logged("because a symbolic link is in its place"));
      EXPECT_TRUE(logged("failed; the next one waits 1 s"));
    }
    EXPECT_EQ(contents_of(outside), planted);
    cache.reset();
  }
}

// A file of the wrong size, a disk that fills up, data that never reaches the disk: the file is missing again, no
// partial file stays, and the next download waits out the back-off.
TEST_F(cache_fixture, ADownloadThatCannotBeStoredLeavesTheFileMissing) {
  enum obstacle_t { disk_full, sync_fails };
  for (const obstacle_t obstacle : {disk_full, sync_fails}) {
    SCOPED_TRACE(obstacle == disk_full ? "disk full" : "sync fails");
    cache.reset();
    fs::remove_all(root());
    start(three, "100", [obstacle](int fd) {
      if (obstacle != sync_fails) return ::fdatasync(fd);
      errno = EIO;
      return -1;
    });
    const auto agent = boost::make_shared<recorder_t>();
    cache->request_update(key, mask_of("011"), agent);
    ASSERT_EQ(agent->answers(1), std::vector<std::string>{"download:011"});
    // Beyond the file size limit a write fails with EFBIG, as on a full disk.
    const struct sigaction ignore_signal = [] {
      struct sigaction action {};
      action.sa_handler = SIG_IGN;
      return action;
    }();
    struct sigaction previous {};
    ::sigaction(SIGXFSZ, &ignore_signal, &previous);
    struct rlimit unlimited {};
    ::getrlimit(RLIMIT_FSIZE, &unlimited);
    if (obstacle == disk_full) {
      struct rlimit small = unlimited;
      small.rlim_cur = 3;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    run_download(agent->take_download(), {three[1] + three[2]}, true, true);
    cache->settle();
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    // A failed write or move into place is the download's failure, logged by the cache; nothing reaches the link.
    if (obstacle == sync_fails) {
      EXPECT_TRUE(logged("cannot write")) << "fdatasync's failure";
    }
    EXPECT_TRUE(logged("failed; the next one waits 1 s"));
    for (fs::directory_iterator it(root() / "lst" / "5"), end; it != end; ++it)
      EXPECT_NE(it->path().filename().string().back(), '~') << "download leftovers are deleted";
    // The agent asks on after the back-off and gets what it waits for once the disk takes it.
    const std::vector<std::string> retried = agent->answers(2);
    ASSERT_EQ(retried.size(), 2u);
    EXPECT_EQ(retried.back().substr(0, 9), "download:");
  }
}

TEST_F(cache_fixture, AFailingServerIsAskedAgainOnlyAfterABackOff) {
  start(three, "110");
  const auto agent = boost::make_shared<recorder_t>();
  cache->request_update(key, mask_of("001"), agent);
  const auto begin = std::chrono::steady_clock::now();
  std::size_t downloads = 0;
  while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(5)) {
    agent->answers(downloads + 1, std::chrono::milliseconds(100));
    if (auto download = agent->take_download()) {
      ++downloads;
      run_download(std::move(download), {"c"}, true);  // always short
    }
  }
  // Tries at 0 s, 1 s and 3 s, the next one at 7 s; without the back-off thousands.
  EXPECT_GE(downloads, 2u);
  EXPECT_LE(downloads, 4u);
  EXPECT_TRUE(logged("the next one waits 2 s"));
}

TEST_F(cache_fixture, ARevisionIsPrunedOnlyOnceNoneOfItsFilesIsInDownload) {
  cache = cache_t::create(io, root(), std::chrono::seconds(600), std::chrono::seconds(1));
  std::thread loop([this] { io.run(); });
  for (std::uint64_t revision = 1; revision <= 4; ++revision)
    cache->merge({"lst", revision, "win"}, {info_of("f", "revision " + std::to_string(revision))});
  cache->settle();
  const auto agent = boost::make_shared<recorder_t>();
  cache->request_update({"lst", 1, "win"}, mask_of("1"), agent);
  ASSERT_EQ(agent->answers(1), std::vector<std::string>{"download:1"});
  auto download = agent->take_download();
  download->append_impl("revision", 8);
  // A silence of two and a half pruning periods, in which the revision must stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(fs::exists(root() / "lst" / "1")) << "kept while its file downloads";
  download->append_impl(" 1", 2);
  download.reset();
  EXPECT_EQ(agent->answers(2).back(), "ready:revision 1");
  EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(root() / "lst" / "1"); })) << "pruned by the next run";
  EXPECT_TRUE(fs::exists(root() / "lst" / "2"));
  cache->stop();
  loop.join();
}

TEST_F(cache_fixture, RequestsOfManyListsAreAllServedBeyondTheQueuedListBound) {
  start(three, "111");
  constexpr std::size_t lists = cache_t::worker_t::max_queued_lists * 2;
  const auto runner = boost::make_shared<recorder_t>();
  const auto waiter = boost::make_shared<recorder_t>();
  std::vector<boost::shared_ptr<srv_side::download_context_t>> downloads;
  for (std::size_t i = 0; i < lists; ++i) {
    const repo_key_t list{"list" + std::to_string(i), 1, "win"};
    cache->merge(list, {info_of("f", "file " + std::to_string(i))});
    cache->settle();
    cache->request_update(list, mask_of("1"), runner);
    ASSERT_EQ(runner->answers(i + 1).size(), i + 1);
    downloads.push_back(runner->take_download());
    cache->request_update(list, mask_of("1"), waiter);
  }
  for (std::size_t i = 0; i < lists; ++i) {
    const std::string contents = "file " + std::to_string(i);
    downloads[i]->append_impl(contents.data(), contents.size());
  }
  downloads.clear();
  EXPECT_EQ(waiter->answers(lists).size(), lists);
}

TEST_F(cache_fixture, AnAbandonedDownloadDropsItsLaterBytesAndReleasesItsFiles) {
  start(three, "100");
  const auto agent = boost::make_shared<recorder_t>();
  cache->request_update(key, mask_of("011"), agent);
  ASSERT_EQ(agent->answers(1), std::vector<std::string>{"download:011"});
  auto download = agent->take_download();
  download->append_impl("brav", 4);
  download->abandon(true);  // the server went silent mid-answer
  download->append_impl("o-7cc", 5);
  download->done(true);
  download.reset();
  cache->settle();
  for (fs::directory_iterator it(root() / "lst" / "5"), end; it != end; ++it)
    EXPECT_NE(it->path().filename().string().back(), '~') << "download leftovers are deleted";
  EXPECT_FALSE(fs::exists(root() / "lst" / "5" / cache::stored_name(info_of("f1", three[1]))));
  // The files are missing again: the agent gets a new download once the back-off has passed.
  EXPECT_EQ(agent->answers(2).back(), "download:011");
}

// A download that lets go of its files, abandoned (stalled, given back) or dropped unfinished, leaves its download
// files to the cache's worker: the thread that lets go does no disk work. Until the worker has deleted them the files
// stay in download, so no new download of them starts under the same download file's name.
TEST_F(cache_fixture, ADownloadLetGoLeavesItsLeftoversToTheWorkerAndItsFilesInDownloadTillThen) {
  const struct {
    const char* name;
    void (*let_go)(boost::shared_ptr<srv_side::download_context_t>&);
  } cases[] = {
      {"abandoned", [](boost::shared_ptr<srv_side::download_context_t>& d) { d->abandon(false); }},
      {"dropped unfinished", [](boost::shared_ptr<srv_side::download_context_t>& d) { d.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache.reset();
    fs::remove_all(root());
    // The worker is held in the move of another verified file into place.
    std::promise<void> go_on;
    const std::shared_future<void> gone_on = go_on.get_future().share();
    const auto syncing = std::make_shared<std::atomic<bool>>(false);
    start(three, "000", [gone_on, syncing](int fd) {
      *syncing = true;
      gone_on.wait();
      return ::fdatasync(fd);
    });
    const auto holder = boost::make_shared<recorder_t>();
    cache->request_update(key, mask_of("100"), holder);
    ASSERT_EQ(holder->answers(1), std::vector<std::string>{"download:100"});
    const boost::shared_ptr<srv_side::download_context_t> verified = holder->take_download();
    verified->append_impl("alpha", 5);
    ASSERT_TRUE(test_support::eventually([&] { return syncing->load(); }));

    auto first = boost::make_shared<recorder_t>();
    cache->request_update(key, mask_of("010"), first);
    ASSERT_EQ(first->answers(1), std::vector<std::string>{"download:010"});
    boost::shared_ptr<srv_side::download_context_t> download = first->take_download();
    first.reset();
    download->append_impl("bra", 3);
    const fs::path leftover = root() / "lst" / "5" / (cache::stored_name(info_of("f1", three[1])) + "~");
    ASSERT_TRUE(fs::exists(leftover));
    c.let_go(download);
    EXPECT_TRUE(fs::exists(leftover)) << "not deleted by the thread that let go";
    const auto second = boost::make_shared<recorder_t>();
    cache->request_update(key, mask_of("010"), second);
    EXPECT_TRUE(second->answers(1, std::chrono::milliseconds(300)).empty()) << "in download while its leftover stays";

    go_on.set_value();
    EXPECT_EQ(second->answers(1), std::vector<std::string>{"download:010"});
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(logged("failed; the next one waits"));
    run_download(second->take_download(), {three[1]}, true);
    EXPECT_EQ(second->answers(2).back(), "ready:bravo-7");
    EXPECT_EQ(holder->answers(2).back(), "ready:alpha");
  }
}

// Only a failure of the server's side or of the disk holds the files back for the back-off; a download its own
// requester walked away from goes at once to the next requester, and a stalled one counts once.
TEST_F(cache_fixture, OnlyTheServersOrTheDisksFailuresCountForTheBackOff) {
  const struct {
    const char* name;
    void (*end)(srv_side::download_context_t&);
    bool counts;
  } cases[] = {
      {"dropped before it reached the server", [](srv_side::download_context_t&) {}, false},
      {"its requester reset mid-answer",
       [](srv_side::download_context_t& d) {
         d.make_request();
         d.append_impl("brav", 4);
         d.requester_left = true;
       },
       false},
      {"its requester installed mid-answer",
       [](srv_side::download_context_t& d) {
         d.make_request();
         d.append_impl("brav", 4);
         d.ends_at_switch = true;
       },
       false},
      {"the server link was lost, then the agent's",
       [](srv_side::download_context_t& d) {
         d.make_request();
         d.append_impl("brav", 4);
         d.server_lost = true;
         d.requester_left = true;
       },
       true},
      {"given back mid-answer behind its requester's stream, late bytes and its end after",
       [](srv_side::download_context_t& d) {
         d.make_request();
         d.append_impl("brav", 4);
         d.given_back = true;
         d.abandon(false);
         d.append_impl("o-7cc", 5);
         d.done(false);
       },
       false},
      {"stalled mid-answer, late bytes and its end after",
       [](srv_side::download_context_t& d) {
         d.make_request();
         d.append_impl("brav", 4);
         d.stalled = true;
         d.abandon(true);
         d.append_impl("o-7cc", 5);
         d.done(false);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache.reset();
    fs::remove_all(root());
    const std::size_t lines_before = log.lines().size();
    const auto logged_here = [&](const std::string& text) {
      const std::vector<std::string> lines = log.lines();
      for (std::size_t i = lines_before; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return true;
      return false;
    };
    start(three, "100");
    auto first = boost::make_shared<recorder_t>();
    const auto second = boost::make_shared<recorder_t>();
    cache->request_update(key, mask_of("011"), first);
    cache->request_update(key, mask_of("011"), second);
    ASSERT_EQ(first->answers(1), std::vector<std::string>{"download:011"});
    {
      const boost::shared_ptr<srv_side::download_context_t> download = first->take_download();
      first.reset();
      c.end(*download);
    }
    // The next requester fetches the files on its own link: at once, or once the back-off has passed.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(second->answers(1, std::chrono::seconds(10)), std::vector<std::string>{"download:011"});
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(c.counts, logged_here("failed; the next one waits 1 s"));
    EXPECT_FALSE(logged_here("the next one waits 2 s")) << "one download is one failure at most";
    if (!c.counts) {
      EXPECT_LT(waited, std::chrono::milliseconds(900)) << "no back-off";
    }
    run_download(second->take_download(), {three[1] + three[2]}, true);
    EXPECT_EQ(second->answers(2).back(), "ready:bravo-7,cc");
  }
}

// A served file shrunk or rewritten in place behind the cache: whether a reader meets it or the kept copy is about to
// be handed out again, the file is missing once, with one WARNING, and the next request fetches it.
TEST_F(cache_fixture, AServedFileChangedOnDiskIsFetchedAgainForTheNextRequest) {
  const struct {
    const char* name;
    bool shrink;
    bool read_first;
  } cases[] = {
      {"rewritten in place, found when the kept copy is used again", false, false},
      {"shrunk, found by a reader of the served copy", true, true},
      {"rewritten in place, found by a reader of the served copy", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache.reset();
    fs::remove_all(root());
    const std::size_t lines_before = log.lines().size();
    const fs::path changed = root() / "lst" / "5" / cache::stored_name(info_of("f1", three[1]));
    // Stored long before it is served, as a real file is: a rewrite within the clock's tick would look the same.
    cache_test::write_file(changed, three[1]);
    fs::last_write_time(changed, fs::last_write_time(changed) - 24 * 3600);
    start(three, "101");
    const auto agent = boost::make_shared<recorder_t>();
    cache->request_update(key, mask_of("111"), agent);
    ASSERT_EQ(agent->answers(1), std::vector<std::string>{"ready:alpha,bravo-7,cc"});
    if (c.shrink)
      fs::resize_file(changed, 2);
    else
      cache_test::write_file(changed, "BRAVO-7");
    if (c.read_first) {
      EXPECT_EQ("<changed>", test_support::served_bytes(*agent->files()[1]));
    }
    cache->request_update(key, mask_of("111"), agent);
    ASSERT_EQ(agent->answers(2).back(), "download:010");
    int warnings = 0;
    const std::vector<std::string> lines = log.lines();
    for (std::size_t i = lines_before; i < lines.size(); ++i)
      warnings += lines[i].find("changed on disk and will be downloaded again") != std::string::npos;
    EXPECT_EQ(1, warnings);
    run_download(agent->take_download(), {three[1]}, true);
    EXPECT_EQ(agent->answers(3).back(), "ready:alpha,bravo-7,cc");
  }
}

// A stored file rewritten in place after the scan measured it, its size and modification time kept: the first
// request, before any copy of it was opened, fetches it again instead of serving the other writer's bytes.
TEST_F(cache_fixture, AFileRewrittenInPlaceAfterTheScanIsFetchedAgain) {
  start(three, "111");
  ASSERT_TRUE(
      cache_test::rewrite_in_place(root() / "lst" / "5" / cache::stored_name(info_of("f1", three[1])), "BRAVO-7"));
  const auto agent = boost::make_shared<recorder_t>();
  cache->request_update(key, mask_of("111"), agent);
  ASSERT_EQ(agent->answers(1), std::vector<std::string>{"download:010"});
  run_download(agent->take_download(), {three[1]}, true);
  EXPECT_EQ(agent->answers(2).back(), "ready:alpha,bravo-7,cc");
  EXPECT_EQ(ask("111"), "ready:alpha,bravo-7,cc") << "fetched once, then served from the repository";
}

// Out of descriptors, the worker cannot open a stored file: that says nothing about the file. It stays verified, the
// requests that need it wait with one WARNING for the whole shortage, and once descriptors are free they are
// answered from the same file, as is another revision's name of the same data.
TEST_F(cache_fixture, AFileThatCannotBeOpenedForWantOfDescriptorsIsKeptAndServedOnceTheyAreFree) {
  if (type_checks_need_descriptors) GTEST_SKIP() << "the sanitizer's type checks need descriptors";
  start(three, "111");
  std::vector<file_info_t> list;
  for (std::size_t i = 0; i < three.size(); ++i) list.push_back(info_of("f" + std::to_string(i), three[i]));
  const repo_key_t next{"lst", 6, "win"};
  cache->merge(next, list);
  cache->settle();
  const fs::path stored = root() / "lst" / "5" / cache::stored_name(list[1]);
  const ino_t inode = cache_test::inode_of(stored);
  ASSERT_EQ(cache_test::inode_of(root() / "lst" / "6" / cache::stored_name(list[1])), inode);
  const std::string held_back = "is kept and served once descriptors or memory are free";
  const auto first = boost::make_shared<recorder_t>();
  const auto second = boost::make_shared<recorder_t>();
  {
    const test_support::descriptor_limit_t no_descriptors;
    cache->request_update(key, mask_of("111"), first);
    ASSERT_TRUE(test_support::eventually([&] { return logged(held_back); }));
    cache->request_update(key, mask_of("011"), second);
    // The second settle returns once the worker has served the second request too.
    cache->settle();
    cache->settle();
    EXPECT_TRUE(first->answers().empty());
    EXPECT_TRUE(second->answers().empty());
  }
  EXPECT_EQ(first->answers(1), std::vector<std::string>{"ready:alpha,bravo-7,cc"});
  EXPECT_EQ(second->answers(1), std::vector<std::string>{"ready:bravo-7,cc"});
  const auto other_revision = boost::make_shared<recorder_t>();
  cache->request_update(next, mask_of("111"), other_revision);
  EXPECT_EQ(other_revision->answers(1), std::vector<std::string>{"ready:alpha,bravo-7,cc"});
  EXPECT_EQ(cache_test::inode_of(stored), inode) << "the same file, never fetched again";
  int warnings = 0;
  for (const std::string& line : log.lines()) warnings += line.find(held_back) != std::string::npos;
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(logged("can be opened and deleted again"));
  EXPECT_FALSE(logged("will be downloaded again"));
}

// A file changed on disk whose deletion then finds no descriptor: its name still holds the stale bytes, and the
// download of the next request moves the verified file over them, so the file is fetched once and served after.
TEST_F(cache_fixture, AChangedFileWhoseDeletionFindsNoDescriptorIsFetchedOnceAndReplaced) {
  if (type_checks_need_descriptors) GTEST_SKIP() << "the sanitizer's type checks need descriptors";
  const fs::path changed = root() / "lst" / "5" / cache::stored_name(info_of("f1", three[1]));
  start(three, "111");
  cache_test::write_file(changed, "changed size");
  struct stat status {};
  ASSERT_EQ(::stat(root().c_str(), &status), 0);
  short_at = status.st_ino;
  looks_left = 2;  // the open that finds the change, then the deletion
  cache::owner_of = short_of_descriptors_after_looks;
  const auto agent = boost::make_shared<recorder_t>();
  cache->request_update(key, mask_of("010"), agent);
  ASSERT_EQ(agent->answers(1), std::vector<std::string>{"download:010"});
  cache::owner_of = [](const struct stat& s) { return s.st_uid; };
  ASSERT_TRUE(lowered_limit) << "the deletion met the shortage";
  lowered_limit.reset();
  EXPECT_TRUE(logged("Cannot delete " + changed.string() + ", because of Too many open files"));
  EXPECT_EQ(cache_test::read_file(changed), "changed size");
  run_download(agent->take_download(), {three[1]}, true);
  EXPECT_EQ(agent->answers(2).back(), "ready:bravo-7");
  EXPECT_EQ(ask("111"), "ready:alpha,bravo-7,cc") << "fetched once, then served from the repository";
  EXPECT_FALSE(logged("cannot move"));
}

// A new revision whose directory cannot be opened for want of descriptors is no refused list: its files, not linked,
// are fetched for the first request once descriptors are free.
TEST_F(cache_fixture, ARevisionMergedOutOfDescriptorsIsFetchedNotRefused) {
  if (type_checks_need_descriptors) GTEST_SKIP() << "the sanitizer's type checks need descriptors";
  start(three, "111");
  std::vector<file_info_t> list;
  for (std::size_t i = 0; i < three.size(); ++i) list.push_back(info_of("f" + std::to_string(i), three[i]));
  const repo_key_t next{"lst", 6, "win"};
  {
    const test_support::descriptor_limit_t no_descriptors;
    cache->merge(next, list);
    cache->settle();
  }
  EXPECT_TRUE(logged("Files of list lst revision 6 are fetched, not linked, because of"));
  const auto agent = boost::make_shared<recorder_t>();
  cache->request_update(next, mask_of("010"), agent);
  ASSERT_EQ(agent->answers(1), std::vector<std::string>{"download:010"});
  run_download(agent->take_download(), {three[1]}, true);
  EXPECT_EQ(agent->answers(2).back(), "ready:bravo-7");
}

// A real disk that fills in the middle of a download, where the test may make one (a small tmpfs needs root): the
// download fails with no space, its files are missing, the requester is retried after the back-off.
TEST_F(cache_fixture, ADiskThatFillsDuringADownloadFailsTheDownloadOnly) {
  fs::create_directories(root());
  if (::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs can be made here";
  struct unmounted_at_end {
    fs::path at;
    ~unmounted_at_end() { ::umount2(at.c_str(), MNT_DETACH); }
  } const unmount{root()};
  const std::vector<std::string> files = {"alpha", std::string(256u << 10, 'b'), "cc"};
  start(files, "100");
  const auto agent = boost::make_shared<recorder_t>();
  cache->request_update(key, mask_of("011"), agent);
  ASSERT_EQ(agent->answers(1), std::vector<std::string>{"download:011"});
  run_download(agent->take_download(), {files[1].substr(0, 128u << 10), files[1].substr(128u << 10) + files[2]}, true,
               true);
  cache->settle();
  EXPECT_TRUE(logged("No space left on device"));
  EXPECT_TRUE(logged("failed; the next one waits 1 s"));
  const std::vector<std::string> retried = agent->answers(2);
  ASSERT_EQ(retried.size(), 2u);
  EXPECT_EQ(retried.back(), "download:011");
  cache.reset();
}

}  // namespace
