/*
 * Tests the checks that guard a repository root and its lock. prepare_repo_root refuses a root
 * that group or others may write, or that lies under a directory another user may change.
 * make_repo_dir creates or accepts list and revision directories only when they are ours alone,
 * and the scan skips directories failing those checks. root_lock_t takes one flock per root, and
 * the scan at start reports over the systemd notify socket. Cases needing another owner either
 * chown as root or replace the owner_of hook for one inode.
 */
#include "proxy/cache_root.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/log_capture.h"
#include "proxy/cache_error.h"
#include "proxy/cache_names.h"
#include "proxy/cache_repo.h"
#include "proxy/cache_repo_scan.h"
#include "proxy/cache_root_lock.h"
#include "proxy/cache_scan_progress.h"
#include "proxy/cache_test_support.h"
#include "support/notify_socket.h"

namespace {

namespace fs = boost::filesystem;
using cache::cache_t;
using cache::file_info_t;
using cache_test::md5_of;
typedef cache_t::repo_t repo_t;

// Someone else's account, for the cases that need root to hand a directory over.
constexpr uid_t other_user = 65534;

// Returns the message of a cache_error_shell_t that action throws, or an empty string when it
// returns. Any other exception reaches the test.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const cache::cache_error_shell_t& e) {
    return e.what();
  }
  return std::string();
}

// Counts captured log lines that contain text anywhere.
std::size_t lines_with(const log_capture_t& log, const std::string& text) {
  const std::vector<std::string> lines = log.lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class cache_root_fixture : public ::testing::Test {
 protected:
  fs::path root() const { return top.path() / "root"; }
  fs::path store(const std::string& list, const std::string& revision, const std::string& name,
                 const std::string& contents) {
    const fs::path path = root() / list / revision / cache::stored_name({name, contents.size(), md5_of(contents)});
    cache_test::write_file(path, contents);
    return path;
  }

  log_capture_t log;
  cache_test::temp_dir_t top;
};

TEST_F(cache_root_fixture, ARootThatGroupOrOthersMayWriteIsRefusedByName) {
  const struct {
    mode_t mode;
    bool accepted;
  } cases[] = {{0700, true}, {0755, true}, {0750, true}, {0770, false}, {0702, false}, {0777, false}, {01777, false}};
  for (const auto& c : cases) {
    fs::create_directories(root());
    ASSERT_EQ(::chmod(root().c_str(), c.mode), 0);
    const std::string failure = failure_of([&] { cache::prepare_repo_root(root()); });
    if (c.accepted) {
      EXPECT_EQ(failure, "") << std::oct << c.mode;
    } else {
      EXPECT_NE(
          failure.find("cannot use repository root " + root().string() + ", because group or others may write it"),
          std::string::npos)
          << std::oct << c.mode << ": " << failure;
    }
  }
}

// Hands dir to another user: for real when the test runs as root, else through the owner seam of the checks.
class foreign_owner_t {
 public:
  explicit foreign_owner_t(const fs::path& dir) {
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(dir.c_str(), other_user, other_user), 0);
      return;
    }
    // Without root nothing can be chowned. The inode of dir is recorded instead, and owner_of
    // reports other_user for it.
    struct stat status {};
    EXPECT_EQ(::stat(dir.c_str(), &status), 0);
    foreign_inode() = status.st_ino;
    // The lambda captures nothing, so it reads the inode through the function-local static.
    cache::owner_of = [](const struct stat& s) { return s.st_ino == foreign_inode() ? other_user : s.st_uid; };
  }
  ~foreign_owner_t() {
    // Restores owner_of to the real st_uid, so later cases and tests see true owners.
    cache::owner_of = [](const struct stat& s) { return s.st_uid; };
    foreign_inode() = 0;
  }
  foreign_owner_t(const foreign_owner_t&) = delete;
  foreign_owner_t& operator=(const foreign_owner_t&) = delete;

 private:
  static ino_t& foreign_inode() {
    static ino_t inode = 0;
    return inode;
  }
};

// Whoever may write a directory above the root may swap the root for one of their own making.
TEST_F(cache_root_fixture, ARootUnderADirectoryAnotherUserMayChangeIsRefusedNamingIt) {
  const fs::path above = top.path() / "above";
  const struct {
    const char* name;
    mode_t mode;
    bool foreign;
    const char* why;  // empty when the root is accepted
  } cases[] = {
      {"ours alone", 0755, false, ""},
      {"ours, group may write", 0775, false, "may be written by group or others"},
      {"ours, sticky and open to all", 01777, false, "may be written by group or others"},
      {"another user's, open to read", 0755, true, "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(above);
    fs::create_directories(above);
    ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
    // The pointer stays null for our own directory. The reset below restores owner_of before the
    // next case.
    std::unique_ptr<foreign_owner_t> owner(c.foreign ? new foreign_owner_t(above) : nullptr);
    const fs::path root = above / "deeper" / "root";
    const std::string failure = failure_of([&] { cache::prepare_repo_root(root); });
    // Run as root, the sticky directory is root's own, as /tmp is.
    const bool root_sticky = ::geteuid() == 0 && (c.mode & S_ISVTX);
    // An empty why means the root is accepted. Otherwise the message must name the root, the
    // directory above it and the reason.
    if (*c.why == '\0' || root_sticky)
      EXPECT_EQ(failure, "");
    else
      EXPECT_NE(failure.find("cannot use repository root " + root.string() + ", because directory " + above.string() +
                             " " + c.why),
                std::string::npos)
          << failure;
    owner.reset();
    ::chmod(above.c_str(), 0700);
  }

  // A link on the way is followed: the directories above its target are checked too.
  const fs::path open = top.path() / "open";
  fs::create_directories(open / "target");
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  fs::create_directories(top.path() / "safe");
  fs::create_symlink(open / "target", top.path() / "safe" / "link");
  // The path runs through the link, whose target's parent "open" is writable by all. The refusal
  // must name open, so the resolved path is what gets checked.
  const fs::path root = top.path() / "safe" / "link" / "root";
  EXPECT_NE(failure_of([&] {
              cache::prepare_repo_root(root);
            }).find("because directory " + open.string() + " may be written by group or others"),
            std::string::npos);
  ::chmod(open.c_str(), 0700);
  // The system's temporary directory is root's and sticky: others may add to it, never swap what is ours.
  struct stat tmp {};
  ASSERT_EQ(::stat("/tmp", &tmp), 0);
  // why_not_trusted takes a stat result and returns an empty string when the directory passes.
  EXPECT_EQ(cache::why_not_trusted(tmp), "");
}

TEST_F(cache_root_fixture, ARepositoryDirectoryIsMadeOrAcceptedOnlyWhenItIsOursAlone) {
  fs::create_directories(root());
  const fs::path elsewhere = top.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  fs::create_directories(root() / "open");
  ::chmod((root() / "open").c_str(), 0775);
  fs::create_directories(root() / "shared");
  ::chmod((root() / "shared").c_str(), 0755);
  fs::create_symlink(elsewhere, root() / "link");
  cache_test::write_file(root() / "file", "x");
  // "new" is created, and "shared" at 0755 is accepted. "open" at 0775, a symbolic link and a
  // regular file are refused. Each refusal names the path and its cause.
  const struct {
    const char* name;
    const char* failure;
  } cases[] = {
      {"new", ""},
      {"shared", ""},
      {"open", "because group or others may write it"},
      {"link", "because a symbolic link is in its place"},
      {"file", "because something else is in its place"},
  };
  for (const auto& c : cases) {
    const std::string failure = failure_of([&] { cache::make_repo_dir(root() / c.name); });
    if (*c.failure == '\0') {
      EXPECT_EQ(failure, "") << c.name;
    } else {
      EXPECT_NE(failure.find((root() / c.name).string()), std::string::npos) << failure;
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    }
  }
  struct stat status {};
  ASSERT_EQ(::stat((root() / "new").c_str(), &status), 0);
  // The created directory gets exactly 0700, with no other mode bits.
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  fs::create_directories(root() / "foreign");
  ::chmod((root() / "foreign").c_str(), 0700);
  ASSERT_EQ(::chown((root() / "foreign").c_str(), other_user, other_user), 0);
  EXPECT_NE(failure_of([&] { cache::make_repo_dir(root() / "foreign"); }).find("because it belongs to another user"),
            std::string::npos);
}

// Another user, or anyone who may write a list or revision directory, could have planted its files: the scan leaves
// such a directory alone with a warning and the start goes on.
TEST_F(cache_root_fixture, TheScanSkipsDirectoriesThatAreNotOursAlone) {
  const fs::path kept = store("lst", "1", "kept.txt", "kept");
  const fs::path open_list = store("open", "1", "a.txt", "a").parent_path().parent_path();
  const fs::path open_revision = store("lst", "2", "b.txt", "b").parent_path();
  ::chmod(open_list.c_str(), 0777);
  ::chmod(open_revision.c_str(), 0775);
  std::vector<fs::path> skipped = {open_list, open_revision};
  // As root, a foreign list and a foreign revision join the skipped set.
  if (::geteuid() == 0) {
    const fs::path foreign_list = store("foreign", "1", "c.txt", "c").parent_path().parent_path();
    const fs::path foreign_revision = store("lst", "3", "d.txt", "d").parent_path();
    ASSERT_EQ(::chown(foreign_list.c_str(), other_user, other_user), 0);
    ASSERT_EQ(::chown(foreign_revision.c_str(), other_user, other_user), 0);
    skipped.push_back(foreign_list);
    skipped.push_back(foreign_revision);
  }

  repo_t repo(root());
  // Only lst/1 survives as an entity. The open list, the open revision lst/2 and any foreign
  // directories are skipped.
  ASSERT_EQ(repo.entities().size(), 1u);
  EXPECT_EQ(repo.entities()[0].name, "lst");
  EXPECT_EQ(repo.entities()[0].revision, 1u);
  EXPECT_TRUE(repo.find_ctx({"kept.txt", 4, md5_of("kept")}));
  for (const fs::path& dir : skipped) {
    // Each skipped directory is logged once and stays on disk.
    EXPECT_EQ(lines_with(log, "Directory " + dir.string() + " skipped because"), 1u) << dir;
    EXPECT_TRUE(fs::is_directory(dir)) << "left on disk: " << dir;
  }
  if (::geteuid() == 0) {
    // skipped[2] is the foreign list, present only when running as root.
    EXPECT_EQ(lines_with(log, "Directory " + skipped[2].string() + " skipped because it belongs to another user"), 1u);
  }
  EXPECT_EQ(lines_with(log, "Directory " + open_list.string() + " skipped because group or others may write it"), 1u);
  EXPECT_EQ(lines_with(log, cache::root_lock_name), 0u) << "the lock file is the repository's own";
}

TEST_F(cache_root_fixture, OneRootIsHeldByOneLockAtATime) {
  fs::create_directories(root());
  // The expected refusal names this process's id, which the lock file records.
  const std::string held_by_us =
      "cannot use repository root " + root().string() + ", because process " + std::to_string(::getpid()) + " holds it";
  {
    cache::root_lock_t first(root());
    // The lock file holds the holder's process id and a newline.
    EXPECT_EQ(cache_test::read_file(root() / cache::root_lock_name), std::to_string(::getpid()) + "\n");
    // flock locks belong to the open file, so a second lock of the same process is refused as another's would be.
    EXPECT_NE(failure_of([&] { cache::root_lock_t second(root()); }).find(held_by_us), std::string::npos);
    // A repository takes the root's lock, so building one while first holds it fails the same way.
    EXPECT_NE(failure_of([&] { repo_t second(root()); }).find(held_by_us), std::string::npos);
    // Moving hands the lock over without releasing it, so the root stays held.
    cache::root_lock_t moved = std::move(first);
    EXPECT_NE(failure_of([&] { cache::root_lock_t second(root()); }).find(held_by_us), std::string::npos);
  }
  EXPECT_EQ(failure_of([&] { cache::root_lock_t again(root()); }), "") << "released with its holder";
  {
    repo_t repo(root());
    // A living repository holds the lock until it is destroyed.
    EXPECT_NE(failure_of([&] { repo_t second(root()); }).find(held_by_us), std::string::npos);
  }
  EXPECT_EQ(failure_of([&] { repo_t again(root()); }), "");
}

TEST_F(cache_root_fixture, AHolderThatHasNotWrittenItsIdIsNamedAnotherProcess) {
  fs::create_directories(root());
  const fs::path file = root() / cache::root_lock_name;
  // The flock is taken on the root directory itself. The id file's contents only shape the
  // message: an empty, unreadable or zero id, or none at all, gives "another process".
  const int held = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_NE(held, -1);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  for (const std::string contents : {"", "garbage\n", "0\n", "<none>"}) {
    if (contents == "<none>")
      fs::remove(file);
    else
      cache_test::write_file(file, contents);
    EXPECT_NE(failure_of([&] {
                cache::root_lock_t second(root());
              }).find("cannot use repository root " + root().string() + ", because another process holds it"),
              std::string::npos)
        << contents;
  }
  ::close(held);

  // A symbolic link planted as the lock file does not block locking. No id is written through it,
  // so its target never appears.
  fs::create_symlink(top.path() / "elsewhere", file);
  EXPECT_EQ(failure_of([&] { cache::root_lock_t planted(root()); }), "") << "the lock is the directory's";
  EXPECT_FALSE(fs::exists(top.path() / "elsewhere")) << "the id is never written through a link";
}

// An operator's rm, or a cleaner of the temporary directory, takes the file with the holder's id, not the lock.
TEST_F(cache_root_fixture, RemovingTheLockFileFreesNothing) {
  fs::create_directories(root());
  // The lock stays held after its file is removed, because it is taken on the directory.
  cache::root_lock_t first(root());
  fs::remove(root() / cache::root_lock_name);
  EXPECT_NE(failure_of([&] { cache::root_lock_t second(root()); }).find("because another process holds it"),
            std::string::npos);
}

// NOTIFY_SOCKET set for the scope, as systemd sets it for a service, or unset.
class notify_environment_t {
 public:
  // An empty path unsets the variable, for scans that must run without a service manager.
  explicit notify_environment_t(const std::string& path) {
    if (path.empty())
      ::unsetenv("NOTIFY_SOCKET");
    else
      ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  // Always unsets, so the variable is absent after the scope whatever it was before.
  ~notify_environment_t() { ::unsetenv("NOTIFY_SOCKET"); }
  notify_environment_t(const notify_environment_t&) = delete;
  notify_environment_t& operator=(const notify_environment_t&) = delete;
};

bool notify_library_present() {
  // Only probes whether the library can be loaded, then closes the handle again.
  void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library) ::dlclose(library);
  return library != nullptr;
}

// Under systemd the scan extends the start timeout as it goes, so a repository of any size starts; without a
// service manager, or in the scans after the start, it says nothing. A report at every step keeps the messages
// few enough for the socket's queue, which nobody reads until the scan ends.
TEST_F(cache_root_fixture, TheScanAtStartExtendsTheStartTimeoutWhileItMeasures) {
  if (!notify_library_present()) GTEST_SKIP() << "libsystemd.so.0 is missing: a service reports nothing";
  // One file of two mebibytes plus one byte and three one-byte files: four files, reported as "2
  // MiB measured".
  const std::string mebibyte(1024 * 1024, 'm');
  store("lst", "1", "big.bin", mebibyte + mebibyte + "+");
  for (int i = 0; i < 3; ++i) store("lst", "2", "f" + std::to_string(i), std::to_string(i));
  notify_socket_t notify;
  ASSERT_TRUE(notify.ready());
  const auto scan = [&] {
    // A zero interval lets every step report. The 30-second extension appears as
    // EXTEND_TIMEOUT_USEC=30000000, 30 s in microseconds.
    cache::scan_progress_t progress(std::chrono::steady_clock::duration::zero(), std::chrono::seconds(30));
    return cache::scan_repository(root(), progress).size();
  };

  {
    notify_environment_t unset("");
    // Two entities are found: lst/1 and lst/2.
    ASSERT_EQ(scan(), 2u);
  }
  EXPECT_TRUE(notify.messages().empty()) << "nothing is reported without NOTIFY_SOCKET";

  {
    notify_environment_t environment(notify.path());
    ASSERT_EQ(scan(), 2u);
    std::vector<std::string> messages = notify.messages();
    ASSERT_GE(messages.size(), 2u);
    // The last message carries only a STATUS, with no extension.
    EXPECT_EQ(messages.back(), "STATUS=Repository scanned: 4 files, 2 MiB measured");
    messages.pop_back();
    for (const std::string& message : messages) {
      // rfind from position 0 checks that each earlier message begins with the extension and the
      // scanning status.
      EXPECT_EQ(message.rfind("EXTEND_TIMEOUT_USEC=30000000\nSTATUS=Scanning the repository: ", 0), 0u) << message;
      EXPECT_NE(message.find(" files, "), std::string::npos) << message;
    }
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "EXTEND_TIMEOUT_USEC=30000000\nSTATUS=Scanning the repository: 4 files, 2 MiB measured"),
              messages.end())
        << "the last file measured is reported";

    // A later scan of one revision directory sends nothing, even with NOTIFY_SOCKET set.
    cache::scan_revision_dir("lst", 1, root() / "lst" / "1");
    EXPECT_TRUE(notify.messages().empty()) << "the scans after the start report nothing";
  }
}

}  // namespace
