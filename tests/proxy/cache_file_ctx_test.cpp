/*
 * Tests one cached file's lifecycle. A file announced by name, size and MD5 starts not existent.
 * One download object at a time takes it into download and writes chunks to a temporary file, and
 * finish moves the verified bytes under a final name, making it ready. A wrong MD5, a directory at
 * the final name or a failing sync returns the file to not existent, removes the temporary file,
 * logs, and sets a back-off. Ready files are served through shared mappings released when idle,
 * can be hard-linked into another directory, and can be removed.
 */
#include "proxy/cache_file_ctx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "io/log_capture.h"
#include "proxy/cache_error.h"
#include "proxy/cache_test_support.h"
#include "support/served_bytes.h"
#include "support/socket_limits.h"

namespace {

namespace fs = boost::filesystem;
using cache::cache_t;
using cache_test::md5_of;
typedef cache_t::file_ctx_t file_ctx_t;

// The log capture sees the cache's log lines, and each test gets its own temporary directory.
class cache_file_ctx_fixture : public ::testing::Test {
 protected:
  // Only builds the context with the name, the byte count and the MD5 of contents; nothing is
  // written to disk here.
  boost::shared_ptr<file_ctx_t> announce(const std::string& name, const std::string& contents) {
    return file_ctx_t::create_not_existent(dir.path(), {name, contents.size(), md5_of(contents)});
  }

  log_capture_t log;
  cache_test::temp_dir_t dir;
};

TEST_F(cache_file_ctx_fixture, DownloadInChunksTurnsReadyOnlyAfterTheLastChunkIsVerified) {
  const std::string contents = "0123456789";
  // missing_before is what missing() reports before each chunk: for {4, 4, 2} it is 10, then
  // 10-4=6, then 6-4=2. A zero-length chunk leaves it at 10.
  const struct {
    std::vector<std::size_t> chunks;
    std::vector<std::uint64_t> missing_before;
  } cases[] = {
      {{4, 4, 2}, {10, 6, 2}},
      {{10}, {10}},
      {{0, 3, 7}, {10, 10, 7}},
  };
  for (const auto& c : cases) {
    const auto file = announce("win/setup.exe", contents);
    auto download = file->download_started();
    ASSERT_TRUE(download);
    EXPECT_EQ(file->state(), file_ctx_t::in_download);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(download->missing(), c.missing_before[i]);
      EXPECT_EQ(file->state(), file_ctx_t::in_download);
      // Until finish, the final name never appears, whatever has been written.
      EXPECT_FALSE(fs::exists(file->path()));
      EXPECT_EQ(download->write(contents.data() + offset, c.chunks[i]), c.chunks[i]);
      offset += c.chunks[i];
    }
    // The last byte makes the download verified, but only finish moves the file into place and
    // makes it ready.
    EXPECT_TRUE(download->verified());
    EXPECT_EQ(file->state(), file_ctx_t::in_download) << "verified, but not yet in place";
    EXPECT_FALSE(fs::exists(file->path()));
    download->finish();
    EXPECT_EQ(file->state(), file_ctx_t::ready);
    EXPECT_EQ(download->missing(), 0u);
    // A '/' in the name becomes '~', and '~' plus the MD5 is appended, so "win/setup.exe" becomes
    // "win~setup.exe~" followed by the digest.
    EXPECT_EQ(file->path().filename().string(), "win~setup.exe~" + md5_of(contents));
    EXPECT_EQ(cache_test::read_file(file->path()), contents);
    EXPECT_FALSE(fs::exists(file->temp_path()));
    download.reset();
    EXPECT_EQ(file->state(), file_ctx_t::ready) << "releasing a finished download changes nothing";
    // The next case announces the same name and contents and so gets the same final path, which
    // must start absent.
    fs::remove(file->path());
  }
}

TEST_F(cache_file_ctx_fixture, AFailedDownloadNeverTurnsReadyAndLeavesNoFile) {
  const std::string contents = "0123456789";
  const std::string other = "9876543210";
  // Each obstacle gets its own subdirectory, named by its enum value 0, 1 or 2, so the cases share
  // no paths.
  enum obstacle_t { wrong_md5, directory_in_place, sync_fails };
  const struct {
    obstacle_t obstacle;
    std::string error;
  } cases[] = {
      {wrong_md5, "downloaded file has wrong md5 " + md5_of(other) + ", expected " + md5_of(contents)},
      {directory_in_place, "cannot move "},
      {sync_fails, "cannot write "},
  };
  for (const auto& c : cases) {
    const fs::path sub = dir.path() / std::to_string(static_cast<int>(c.obstacle));
    fs::create_directories(sub);
    // In the directory case a non-empty directory is put under the final name, and its content
    // must survive the failed move.
    const auto file = file_ctx_t::create_not_existent(sub, {"readme.txt", contents.size(), md5_of(contents)});
    // A stale file under the name is replaced; a directory there is not.
    if (c.obstacle == directory_in_place) cache_test::write_file(file->path() / "kept", "kept");
    auto download = file->download_started();
    ASSERT_TRUE(download);
    // The other string has the announced length, so only the MD5 check can reject it.
    const std::string& body = c.obstacle == wrong_md5 ? other : contents;
    try {
      download->write(body.data(), 4);
      download->write(body.data() + 4, body.size() - 4);
      // finish takes the sync step as a function of the descriptor. The sync_fails case sets EIO
      // and returns -1 instead of calling fdatasync.
      download->finish([&](int fd) {
        if (c.obstacle != sync_fails) return ::fdatasync(fd);
        errno = EIO;
        return -1;
      });
      ADD_FAILURE() << "no failure for case " << c.obstacle;
    } catch (const cache::cache_error_shell_t& e) {
      // The error text must start with the expected prefix (find returns 0), not merely contain
      // it.
      EXPECT_EQ(std::string(e.what()).find(c.error), 0u) << e.what();
    }
    EXPECT_EQ(file->state(), file_ctx_t::not_existent);
    EXPECT_FALSE(download->active());
    // symlink_status makes a dangling link left at the temporary path count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file->temp_path())));
    if (c.obstacle == directory_in_place) {
      EXPECT_EQ(cache_test::read_file(file->path() / "kept"), "kept");
    } else {
      EXPECT_FALSE(fs::exists(file->path()));
    }
    EXPECT_NE(log.find_ending("File readme.txt has canceled download due to exception"), -1);
    EXPECT_NE(log.find_ending("Download of readme.txt failed; the next one waits 1 s"), -1);
    EXPECT_GT(file->retry_at(), file_ctx_t::clock_type::now()) << "a new download waits out the back-off";
    // The back-off only sets retry_at; download_started still hands out a download. Releasing that
    // unfinished download at once counts as another failure.
    EXPECT_TRUE(file->download_started()) << "the file can be downloaded again";
  }
}

TEST_F(cache_file_ctx_fixture, ADownloadNeverWritesThroughAFileItDidNotCreate) {
  const std::string contents = "0123456789";
  const fs::path outside = dir.path() / "outside";
  cache_test::write_file(outside, "outside");
  const auto linked = file_ctx_t::create_not_existent(dir.path(), {"a.txt", contents.size(), md5_of(contents)});
  // A symbolic link at the temporary path points outside; the download must replace it rather than
  // write through it, so outside still reads "outside".
  fs::create_symlink(outside, linked->temp_path());
  // Another writer's file in the download file's place keeps what it holds.
  const auto held = file_ctx_t::create_not_existent(dir.path(), {"b.txt", contents.size(), md5_of(contents)});
  // A regular file at the temporary path stays open through another descriptor. That descriptor's
  // size is unchanged afterwards, so the download wrote a new file instead of truncating this one.
  cache_test::write_file(held->temp_path(), "another writer's bytes");
  const int other_writer = ::open(held->temp_path().c_str(), O_RDONLY);
  ASSERT_GE(other_writer, 0);
  for (const auto& file : {linked, held}) {
    auto download = file->download_started();
    download->write(contents.data(), contents.size());
    download->finish();
    EXPECT_EQ(cache_test::read_file(file->path()), contents);
  }
  EXPECT_EQ(cache_test::read_file(outside), "outside");
  struct stat status {};
  ASSERT_EQ(::fstat(other_writer, &status), 0);
  EXPECT_EQ(status.st_size, static_cast<off_t>(std::string("another writer's bytes").size()));
  ::close(other_writer);
}

TEST_F(cache_file_ctx_fixture, TheBackOffDoublesPerFailureUpToAMinuteAndASuccessResetsIt) {
  const std::string contents = "0123456789";
  const auto file = announce("readme.txt", contents);
  // Each unfinished download released at once counts as a failure and doubles the wait. After 32 s
  // the next doubling, 64, is capped at 60, and it stays there.
  for (const int expected : {1, 2, 4, 8, 16, 32, 60, 60}) {
    const auto before = file_ctx_t::clock_type::now();
    file->download_started().reset();
    // The wait is measured from just before the call, so up to one second of slack is allowed
    // above the expected value.
    const auto waits = file->retry_at() - before;
    EXPECT_GE(waits, std::chrono::seconds(expected));
    EXPECT_LT(waits, std::chrono::seconds(expected) + std::chrono::seconds(1));
    EXPECT_NE(log.find_ending("Download of readme.txt failed; the next one waits " + std::to_string(expected) + " s"),
              -1);
  }
  auto download = file->download_started();
  download->write(contents.data(), contents.size());
  download->finish();
  // A successful download resets the back-off: retry_at is no longer in the future.
  EXPECT_LE(file->retry_at(), file_ctx_t::clock_type::now());
}

TEST_F(cache_file_ctx_fixture, ACleanupThatFailsKeepsTheCauseOfTheFailedDownload) {
  const std::string contents = "0123456789";
  const std::string other = "9876543210";
  const auto file = announce("readme.txt", contents);
  auto download = file->download_started();
  ASSERT_TRUE(download);
  download->write(other.data(), 4);
  // A directory in the download file's place cannot be unlinked, even by root; the open descriptor writes on.
  fs::remove(file->temp_path());
  fs::create_directory(file->temp_path());
  try {
    // This write completes the announced size, triggers the MD5 check and fails. The cleanup then
    // cannot unlink a directory, which is only logged: the thrown error stays the MD5 one.
    download->write(other.data() + 4, other.size() - 4);
    ADD_FAILURE() << "a wrong MD5 was taken";
  } catch (const cache::cache_error_shell_t& e) {
    EXPECT_EQ(std::string(e.what()).find("downloaded file has wrong md5 " + md5_of(other)), 0u) << e.what();
  }
  EXPECT_EQ(file->state(), file_ctx_t::not_existent);
  EXPECT_FALSE(download->active());
  EXPECT_NE(log.find_ending("Cannot delete " + file->temp_path().string() +
                            " after the failed download, because of Is a directory"),
            -1);
}

TEST_F(cache_file_ctx_fixture, OneDownloadOwnsTheFileUntilItEnds) {
  const std::string contents = "0123456789";
  const auto file = announce("readme.txt", contents);
  auto first = file->download_started();
  ASSERT_TRUE(first);
  // While the first download is active a second request yields no download.
  EXPECT_FALSE(file->download_started()) << "a file in download is not taken twice";
  first->write(contents.data(), 3);
  ASSERT_TRUE(fs::exists(file->temp_path()));

  // Released unfinished, the download returns the file to not existent and deletes its download file.
  first.reset();
  EXPECT_EQ(file->state(), file_ctx_t::not_existent);
  EXPECT_FALSE(fs::exists(file->temp_path()));

  // A download abandoned explicitly, then released, must not touch the next download's file.
  auto second = file->download_started();
  ASSERT_TRUE(second);
  second->write(contents.data(), 3);
  // Cancelling releases the file at once, before the object goes away, so a third download can
  // start.
  second->download_cancelled();
  EXPECT_EQ(file->state(), file_ctx_t::not_existent);
  auto third = file->download_started();
  ASSERT_TRUE(third);
  third->write(contents.data(), 5);
  // Releasing the cancelled second download afterwards leaves the third's state and temporary file
  // alone.
  second.reset();
  EXPECT_EQ(file->state(), file_ctx_t::in_download);
  // With 5 of 10 bytes written, only the remaining 5 of the offered 100 are taken, and the count
  // taken is returned.
  EXPECT_EQ(third->write(contents.data() + 5, 100), 5u) << "bytes beyond the announced size are not taken";
  third->finish();
  EXPECT_EQ(file->state(), file_ctx_t::ready);
  EXPECT_EQ(cache_test::read_file(file->path()), contents);
  EXPECT_FALSE(file->download_started()) << "a ready file is not downloaded again";
  // A finished download refuses further writes with BUG_exception_shell_t.
  EXPECT_THROW(third->write(contents.data(), 1), BUG_exception_shell_t);
}

TEST_F(cache_file_ctx_fixture, AnEmptyFileTurnsReadyOnItsFirstWriteAndIsServedWithoutAMapping) {
  const auto file = announce("empty.txt", "");
  auto download = file->download_started();
  ASSERT_TRUE(download);
  // With an announced size of 0, a zero-length write with a null pointer completes the download,
  // and finish leaves an empty regular file.
  EXPECT_EQ(download->write(nullptr, 0), 0u);
  download->finish();
  EXPECT_EQ(file->state(), file_ctx_t::ready);
  EXPECT_TRUE(fs::is_regular_file(file->path()));
  EXPECT_EQ(fs::file_size(file->path()), 0u);
  // The empty file still yields a mapping object, but one that is not open and has size 0.
  const file_ctx_t::mapping_t mapping = file->map();
  ASSERT_TRUE(mapping);
  EXPECT_FALSE(mapping->is_open());
  EXPECT_EQ(mapping->size(), 0u);
}

TEST_F(cache_file_ctx_fixture, MappingsAreMadeOnDemandAndReleasedWhenIdleLongerThanThePeriod) {
  const std::string contents = "0123456789";
  const auto file = announce("readme.txt", contents);
  auto download = file->download_started();
  const auto t0 = file_ctx_t::clock_type::now();
  // map returns nothing until the file is ready.
  EXPECT_FALSE(file->map(t0)) << "a file in download has no mapping";
  download->write(contents.data(), contents.size());
  download->finish();
  EXPECT_FALSE(file->mapped()) << "a downloaded file is mapped when first served";

  const file_ctx_t::mapping_t mapping = file->map(t0);
  ASSERT_TRUE(mapping);
  EXPECT_EQ(test_support::served_bytes(*mapping), contents);
  // Repeated map calls return the same shared mapping.
  EXPECT_EQ(file->map(t0), mapping) << "one mapping is shared by every send";

  using std::chrono::seconds;
  // unmap releases only when the idle time (later) strictly exceeds the period: 600 after 600
  // stays mapped, 601 is released, and with period 0 one second suffices.
  const struct {
    seconds period;
    seconds later;
    bool released;
  } cases[] = {
      {seconds(0), seconds(0), false},
      {seconds(600), seconds(600), false},
      {seconds(600), seconds(601), true},
      {seconds(0), seconds(1), true},
  };
  for (const auto& c : cases) {
    // Re-mapping at t0 before each case makes t0 the last use that unmap measures from, and it
    // maps again after a release.
    ASSERT_TRUE(file->map(t0));
    file->unmap(c.period, t0 + c.later);
    EXPECT_EQ(file->mapped(), !c.released) << c.period.count() << " " << c.later.count();
  }
  // The test still holds the first mapping, so its bytes stay readable after the file drops it.
  EXPECT_EQ(test_support::served_bytes(*mapping), contents) << "a held mapping outlives its release";
}

TEST_F(cache_file_ctx_fixture, AHardLinkSharesTheVerifiedFile) {
  const std::string contents = "0123456789";
  const auto file = announce("win/setup.exe", contents);
  auto download = file->download_started();
  download->write(contents.data(), contents.size());
  download->finish();
  ASSERT_EQ(file->state(), file_ctx_t::ready);
  const fs::path other = dir.path() / "other";
  fs::create_directories(other);
  // The link gets the same file name in the other directory, shares the inode and is ready at once
  // with the same info.
  const auto linked = file_ctx_t::create_hardlinked(other, *file);
  EXPECT_EQ(linked->state(), file_ctx_t::ready);
  EXPECT_EQ(linked->info(), file->info());
  EXPECT_EQ(linked->path(), other / file->path().filename());
  EXPECT_EQ(cache_test::inode_of(linked->path()), cache_test::inode_of(file->path()));
  // A second link to the same place throws because the name is already taken.
  EXPECT_THROW(file_ctx_t::create_hardlinked(other, *file), cache::cache_error_shell_t) << "the link exists";
}

TEST_F(cache_file_ctx_fixture, RemoveDeletesTheFinalFileAndCountsAMissingOneAsDeleted) {
  const std::string contents = "0123456789";
  const auto file = announce("readme.txt", contents);
  auto download = file->download_started();
  download->write(contents.data(), contents.size());
  download->finish();
  // remove reports true both when it deletes the final file and when the file is already gone.
  EXPECT_TRUE(file->remove());
  EXPECT_FALSE(fs::exists(file->path()));
  EXPECT_TRUE(file->remove());
}

// The repository's own unlink of a lost name is accounted like its links: the other revision's name of the same data,
// and the copy already served from it, stay verified.
TEST_F(cache_file_ctx_fixture, DeletingALostNameKeepsOtherNamesOfItsDataVerified) {
  const std::string contents = "0123456789";
  const auto file = announce("win/setup.exe", contents);
  auto download = file->download_started();
  download->write(contents.data(), contents.size());
  download->finish();
  const fs::path other = dir.path() / "other";
  fs::create_directories(other);
  const auto linked = file_ctx_t::create_hardlinked(other, *file);
  // A mapping is opened through the link so that unchanged() can be checked after the original
  // name is deleted.
  const file_ctx_t::mapping_t served = linked->open_mapping();
  ASSERT_TRUE(file->lost());
  // delete_lost unlinks the original name and returns its context to not existent, while the link
  // and its mapping stay valid.
  EXPECT_TRUE(file->delete_lost());
  EXPECT_FALSE(fs::exists(file->path()));
  EXPECT_EQ(file->state(), file_ctx_t::not_existent);
  EXPECT_TRUE(served->unchanged());
  EXPECT_NO_THROW(linked->open_mapping());
}

// A name the index counts as missing may still hold data: the lost file whose deletion found no descriptor, or a
// file a link found in its place. The download's move replaces it, and other names of the replaced data stay verified.
TEST_F(cache_file_ctx_fixture, ADownloadIsMovedIntoPlaceOverAStaleNameItsFileCountsAsMissing) {
  const std::string contents = "0123456789";
  const struct {
    const char* name;
    bool lost_first;
  } cases[] = {{"the lost data, its deletion short of descriptors", true}, {"a file left under the name", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path here = dir.path() / (c.lost_first ? "lost" : "left");
    fs::create_directories(here / "other");
    const auto file = file_ctx_t::create_not_existent(here, {"setup.exe", contents.size(), md5_of(contents)});
    boost::shared_ptr<file_ctx_t> linked;
    file_ctx_t::mapping_t served;
    if (c.lost_first) {
      auto first = file->download_started();
      first->write(contents.data(), contents.size());
      first->finish();
      linked = file_ctx_t::create_hardlinked(here / "other", *file);
      served = linked->open_mapping();
      ASSERT_TRUE(file->lost());
      // The descriptor limit lasts to the end of this branch, so delete_lost fails with EMFILE and
      // leaves the name on disk; the download below runs without the limit.
      test_support::descriptor_limit_t no_descriptors;
      EXPECT_FALSE(file->delete_lost());
      EXPECT_EQ(errno, EMFILE);
    } else {
      // Stale bytes are put directly under the final name, unknown to the context.
      cache_test::write_file(file->path(), "stale bytes");
    }
    // In both cases a file sits at the final path while the context counts it as not existent.
    ASSERT_TRUE(fs::exists(file->path()));
    ASSERT_EQ(file->state(), file_ctx_t::not_existent);
    auto download = file->download_started();
    ASSERT_TRUE(download);
    download->write(contents.data(), contents.size());
    // finish moves the new file over the stale name instead of failing on it.
    EXPECT_NO_THROW(download->finish());
    EXPECT_EQ(file->state(), file_ctx_t::ready);
    EXPECT_EQ(cache_test::read_file(file->path()), contents);
    EXPECT_NO_THROW(file->open_mapping());
    if (linked) {
      EXPECT_TRUE(served->unchanged()) << "the replaced data's other name";
      EXPECT_NO_THROW(linked->open_mapping());
    }
  }
}

}  // namespace
