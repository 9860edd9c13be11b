/*
 * Tests the on-disk repository of the proxy cache. A repository is built on a root directory and
 * scans it for files that earlier runs left. It merges announced file lists into per-list revision
 * directories, links identical files between revisions, prunes old revisions and refuses unusable
 * names. Helpers turn contents into announcements, finish downloads through a file context and
 * perform a merge's disk work. tree_of and index_of turn the disk and the index into values that
 * can be compared. Each test gets a fresh temporary directory and a captured log, so warnings can
 * be matched by their text.
 */
#include "proxy/cache_repo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "io/log_capture.h"
#include "proxy/cache_error.h"
#include "proxy/cache_names.h"
#include "proxy/cache_root_lock.h"
#include "proxy/cache_test_support.h"
#include "support/served_bytes.h"

namespace {

namespace fs = boost::filesystem;
using cache::cache_t;
using cache::file_info_t;
using cache_test::md5_of;
typedef cache_t::file_ctx_t file_ctx_t;
typedef cache_t::repo_t repo_t;

// The announcement a list would make for contents: the name, the size in bytes and the MD5 of the
// bytes.
file_info_t info_of(const std::string& name, const std::string& contents) {
  return {name, contents.size(), md5_of(contents)};
}

void download(const boost::shared_ptr<file_ctx_t>& file, const std::string& contents) {
  // download_started yields a writer only when a download may start. The file must be ready once
  // finish returns.
  auto started = file->download_started();
  ASSERT_TRUE(started);
  started->write(contents.data(), contents.size());
  started->finish();
  ASSERT_EQ(file->state(), file_ctx_t::ready);
}

// A merge with its disk work done, as the cache's worker does it.
void merge(repo_t& repo, const cache::repo_key_t& key, const std::vector<file_info_t>& files) {
  // merge returns the disk work instead of doing it. carry_out, called through the type, performs
  // that work.
  repo_t::carry_out(repo.merge(key, files));
}

// Every entry below dir, however deep, as paths relative to dir; the lock of a repository root is left out.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> entries;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
    if (it->path().filename() != cache::root_lock_name) entries.push_back(it->path().lexically_relative(dir).string());
  return entries;
}

class cache_repo_fixture : public ::testing::Test {
 protected:
  // The root lies one level below the temporary directory, so tests can check that nothing appears
  // beside it.
  fs::path root() const { return top.path() / "root"; }
  // A file as a finished download leaves it in a revision directory.
  fs::path store(const std::string& list, const std::string& revision, const std::string& name,
                 const std::string& contents) {
    // The path is the one the scan reads: root/list/revision/leaf. For "readme.txt" the leaf is
    // "~readme.txt~" followed by the MD5.
    const fs::path path = root() / list / revision / cache::stored_name(info_of(name, contents));
    cache_test::write_file(path, contents);
    return path;
  }

  log_capture_t log;
  cache_test::temp_dir_t top;
};

TEST_F(cache_repo_fixture, ARestartFindsEveryCompleteFileAgainAndLeavesDownloadLeftoversAlone) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"win/setup.exe", "0123456789"}, {"readme.txt", "read me"}, {"empty.txt", ""}, {"big.bin", "unfinished"}};
  const cache::repo_key_t key{"lst", 5, "win"};
  std::vector<file_info_t> announced;
  for (const auto& f : files) announced.push_back(info_of(f.first, f.second));
  fs::path leftover;
  {
    repo_t repo(root());
    merge(repo, key, announced);
    const repo_t::files_t list = repo.get_files(key);
    ASSERT_EQ(list.size(), files.size());
    // Every file but the last is downloaded. The last gets five bytes written to its download's
    // temporary path, as a run stopped mid-download would leave.
    for (std::size_t i = 0; i + 1 < files.size(); ++i) download(list[i], files[i].second);
    leftover = list.back()->temp_path();
    cache_test::write_file(leftover, "unfin");
  }

  repo_t again(root());
  // The entity list "lst", revision 5, is rebuilt from directories alone. No list is rebuilt:
  // get_files stays empty until the list is merged again.
  ASSERT_EQ(again.entities().size(), 1u);
  EXPECT_EQ(again.entities()[0].name, "lst");
  EXPECT_EQ(again.entities()[0].revision, 5u);
  EXPECT_TRUE(again.get_files(key).empty()) << "lists come from announcements only";
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    const auto found = again.find_ctx(announced[i]);
    ASSERT_TRUE(found) << files[i].first;
    EXPECT_EQ(found->state(), file_ctx_t::ready);
    ASSERT_TRUE(found->map());
    EXPECT_EQ(test_support::served_bytes(*found->map()), files[i].second);
  }
  // The unfinished file is not indexed, and the scan leaves its temporary file as it was.
  EXPECT_FALSE(again.find_ctx(announced.back()));
  EXPECT_EQ(cache_test::read_file(leftover), "unfin");

  merge(again, key, announced);
  const repo_t::files_t list = again.get_files(key);
  ASSERT_EQ(list.size(), files.size());
  // The new merge hands out the very contexts the scan created, so their files are not downloaded
  // again. Only the unfinished file is not_existent. Finishing its download replaces the leftover.
  for (std::size_t i = 0; i + 1 < files.size(); ++i) EXPECT_EQ(list[i], again.find_ctx(announced[i]));
  EXPECT_EQ(list.back()->state(), file_ctx_t::not_existent);
  download(list.back(), files.back().second);
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(cache_repo_fixture, TheScanSkipsWhatItCannotUseAndNeverFollowsLinks) {
  const fs::path kept = store("lst", "5", "readme.txt", "read me");
  // Contents that no longer match their name, and an empty file left where a download was moved into place.
  const fs::path stale = root() / "lst" / "5" / cache::stored_name(info_of("stale.txt", "original"));
  cache_test::write_file(stale, "changed");
  const fs::path truncated = root() / "lst" / "6" / cache::stored_name(info_of("a.txt", "abc"));
  cache_test::write_file(truncated, "");
  // A leaf ending in a tilde is a download leftover. After the truncated file goes, lst/6 holds
  // nothing the scan keeps.
  cache_test::write_file(root() / "lst" / "6" / "x~", "leftover");
  const fs::path foreign = root() / "lst" / "5" / "notes";
  cache_test::write_file(foreign, "not ours");
  // Names that are not canonical revisions, here "abc" and "007", stay on disk with a warning.
  fs::create_directories(root() / "lst" / "abc");
  fs::create_directories(root() / "lst" / "007");
  const fs::path outside = top.path() / "outside";
  cache_test::write_file(outside / "7" / cache::stored_name(info_of("o.txt", "other")), "other");
  // Three symbolic links are planted: one for a list directory, one for a revision directory and
  // one for a file. None is followed, so the outside file is never indexed and stays in place.
  fs::create_directory_symlink(outside, root() / "linked");
  fs::create_directory_symlink(outside / "7", root() / "lst" / "7");
  fs::create_symlink(outside / "7" / cache::stored_name(info_of("o.txt", "other")),
                     root() / "lst" / "5" / cache::stored_name(info_of("o.txt", "other")));

  repo_t repo(root());
  ASSERT_EQ(repo.entities().size(), 1u);
  EXPECT_EQ(repo.entities()[0].revision, 5u);
  // Revision 5 indexes readme.txt only. The stale file is deleted, "notes" is no stored name, and
  // the linked file is skipped.
  EXPECT_EQ(repo.entities()[0].index.size(), 1u);
  EXPECT_TRUE(repo.find_ctx(info_of("readme.txt", "read me")));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(root() / "lst" / "6")) << "a directory left with download leftovers only is deleted";
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::is_directory(root() / "lst" / "abc"));
  EXPECT_TRUE(fs::is_regular_file(outside / "7" / cache::stored_name(info_of("o.txt", "other"))));
  EXPECT_FALSE(repo.find_ctx(info_of("o.txt", "other")));
  for (const char* skipped : {"lst/abc", "lst/007", "root/linked", "lst/7"}) {
    bool warned = false;
    // A warning is a log line containing " wrn " and the skipped path. "root/linked" matches
    // because the root directory is named "root".
    for (const std::string& line : log.lines())
      warned |= line.find(" wrn ") != std::string::npos && line.find(skipped) != std::string::npos;
    EXPECT_TRUE(warned) << skipped;
  }

  // The stale file's name is free again: its download can move into place.
  merge(repo, {"lst", 5, "win"}, {info_of("stale.txt", "original")});
  download(repo.get_files({"lst", 5, "win"})[0], "original");
}

// Every entity as "list/revision" -> its files as "path size md5 name", for comparing whole indexes.
std::map<std::string, std::set<std::string>> index_of(const repo_t& repo) {
  std::map<std::string, std::set<std::string>> entities;
  for (const auto& entity : repo.entities()) {
    std::set<std::string>& files = entities[entity.name + "/" + std::to_string(entity.revision)];
    for (const auto& file : entity.index) {
      // Each index key must equal its context's info, and every indexed context must be ready. One
      // set entry then compares path, size, MD5 and name together.
      EXPECT_EQ(file.first, file.second->info());
      EXPECT_EQ(file.second->state(), file_ctx_t::ready);
      files.insert(file.second->path().string() + " " + std::to_string(file.first.size) + " " + file.first.md5 + " " +
                   file.first.name);
    }
  }
  return entities;
}

// Counts captured log lines that contain text, so a message can be required exactly once.
std::size_t lines_with(const log_capture_t& log, const std::string& text) {
  const std::vector<std::string> lines = log.lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST_F(cache_repo_fixture, AScanOnSeveralThreadsKeepsEveryRuleOfTheScan) {
  std::map<std::string, std::set<std::string>> expected_index;
  std::set<std::string> expected_tree;
  std::vector<fs::path> stale;
  // Adds the path and each ancestor below the root. For a/1/<leaf> that is a/1/<leaf>, a/1 and a.
  const auto keep_in_tree = [&](const fs::path& path) {
    for (fs::path at = path; at != root(); at = at.parent_path())
      expected_tree.insert(at.lexically_relative(root()).string());
  };
  // Both stored forms, empty files, files about the size the scan's read buffer starts at, some between that and its
  // largest size and some of more than one read chunk, in enough files per directory that every thread measures
  // several batches.
  const auto fill = [&](const std::string& list, const std::string& revision, int files, int stale_every) {
    for (int i = 0; i < files; ++i) {
      // Even i gives a two-component name such as "d/f0.txt", and odd i a one-component name such
      // as "f1.bin".
      const std::string name = i % 2 == 0 ? "d/f" + std::to_string(i) + ".txt" : "f" + std::to_string(i) + ".bin";
      // i % 50 == 7 gives 300 KiB. i % 50 == 21 gives 4095 to 4097 bytes plus 20000 per fifty:
      // 4095 for i = 21, 24097 for i = 71, 44096 for i = 121. Other i give i * 37 % 3000, for
      // example 0 for i = 0, 37 for i = 1 and 700 for i = 100.
      const std::size_t size = i % 50 == 7    ? 300 * 1024
                               : i % 50 == 21 ? static_cast<std::size_t>(4095 + i % 3 + i / 50 * 20000)
                                              : static_cast<std::size_t>(i * 37 % 3000);
      std::string contents;
      while (contents.size() < size) contents += list + revision + "/" + std::to_string(i) + ";";
      contents.resize(size);
      // A stale_every of 0 makes every file good, and testing it first keeps i % 0 from being
      // evaluated. Otherwise every stale_every-th file, i = 0 included, is stored under the MD5 of
      // its contents plus "?", so its bytes never match its name.
      if (stale_every != 0 && i % stale_every == 0) {
        const fs::path path = root() / list / revision / cache::stored_name(info_of(name, contents + "?"));
        cache_test::write_file(path, contents);
        stale.push_back(path);
        continue;
      }
      const file_info_t info = info_of(name, contents);
      const fs::path path = store(list, revision, name, contents);
      expected_index[list + "/" + revision].insert(path.string() + " " + std::to_string(info.size) + " " + info.md5 +
                                                   " " + name);
      keep_in_tree(path);
    }
  };
  fill("a", "1", 150, 10);
  fill("a", "2", 150, 10);
  fill("b", "1", 150, 0);
  fill("b", "2", 150, 10);
  // With stale_every 1 every file of c is stale. c/1 is left empty and deleted, and c/2 survives
  // only through its notes.
  fill("c", "1", 40, 1);
  fill("c", "2", 40, 1);
  // A symbolic link among the files is skipped with one log line and stays on disk.
  const fs::path link = root() / "a" / "1" / cache::stored_name(info_of("linked.txt", "linked"));
  cache_test::write_file(top.path() / "linked", "linked");
  fs::create_symlink(top.path() / "linked", link);
  keep_in_tree(link);
  // Files the scan does not own keep their directories in the tree.
  for (const fs::path& own : {root() / "b" / "2" / "notes", root() / "b" / "2" / "x~", root() / "c" / "2" / "notes"}) {
    cache_test::write_file(own, "not the scan's");
    keep_in_tree(own);
  }
  // The empty c/3 is not expected in the tree, so the scan must delete it. Only c itself is kept.
  fs::create_directories(root() / "c" / "3");
  keep_in_tree(root() / "c");

  std::vector<std::string> tree;
  {
    repo_t repo(root());
    EXPECT_EQ(index_of(repo), expected_index);
    tree = tree_of(root());
  }
  EXPECT_EQ(std::set<std::string>(tree.begin(), tree.end()), expected_tree)
      << "stale files, and directories left with nothing of their own, are deleted";
  // Comparing sizes too checks that no entry was listed twice.
  EXPECT_EQ(tree.size(), expected_tree.size());
  for (const fs::path& path : stale)
    EXPECT_EQ(lines_with(log, "File " + path.string() + " removed because of contents that do not match its MD5"), 1u);
  EXPECT_EQ(lines_with(log, "File " + link.string() + " skipped because of a symbolic link"), 1u);

  const std::size_t removed_before = lines_with(log, "removed because of contents");
  // The second scan runs over the cleaned tree. It must build the same index and delete nothing,
  // so no new removal line appears.
  repo_t again(root());
  EXPECT_EQ(index_of(again), expected_index);
  tree = tree_of(root());
  EXPECT_EQ(std::set<std::string>(tree.begin(), tree.end()), expected_tree);
  EXPECT_EQ(lines_with(log, "removed because of contents"), removed_before);
}

TEST_F(cache_repo_fixture, IdenticalFilesOfTwoRevisionsShareOneInode) {
  repo_t repo(root());
  const file_info_t shared = info_of("win/setup.exe", "0123456789");
  const file_info_t pending = info_of("readme.txt", "read me");
  merge(repo, {"lst", 1, "win"}, {shared, pending});
  const repo_t::files_t first = repo.get_files({"lst", 1, "win"});
  download(first[0], "0123456789");
  auto in_download = first[1]->download_started();

  merge(repo, {"lst", 2, "win"}, {shared, pending});
  const repo_t::files_t second = repo.get_files({"lst", 2, "win"});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]->state(), file_ctx_t::ready);
  // The ready file is hard-linked into lst/2 under the same leaf. Both paths share one inode and
  // nothing is downloaded again.
  EXPECT_EQ(second[0]->path(), root() / "lst" / "2" / first[0]->path().filename());
  EXPECT_EQ(cache_test::inode_of(second[0]->path()), cache_test::inode_of(first[0]->path()));
  EXPECT_EQ(second[1]->state(), file_ctx_t::not_existent) << "a file in download elsewhere is not linked";
  EXPECT_NE(second[1], first[1]);

  // The other platform of the same revision announcing the same file gets the same context.
  merge(repo, {"lst", 2, "mac"}, {shared});
  EXPECT_EQ(repo.get_files({"lst", 2, "mac"})[0], second[0]);
}

TEST_F(cache_repo_fixture, PruningKeepsTheThreeNewestRevisionsOfEachList) {
  for (const char* revision : {"7", "8", "9", "10"}) store("a", revision, "shared.bin", "same in every revision");
  store("a", "7", "old.txt", "only in 7");
  for (const char* revision : {"1", "2", "3"}) store("b", revision, "readme.txt", revision);
  repo_t repo(root());
  // Four revisions of a and three of b give seven entities.
  ASSERT_EQ(repo.entities().size(), 7u);
  // 8 links its file to 7's, as a merge does.
  merge(repo, {"a", 11, "win"}, {info_of("shared.bin", "same in every revision")});
  ASSERT_EQ(repo.get_files({"a", 11, "win"})[0]->state(), file_ctx_t::ready);

  // Three newest per list: a keeps 9, 10 and 11, and b keeps all three. The hard link keeps
  // shared.bin readable in 11 after 7 and 8 leave the disk.
  repo.clean_revisions();
  std::vector<std::string> left;
  for (const auto& entity : repo.entities()) left.push_back(entity.name + "/" + std::to_string(entity.revision));
  // The sort is textual, so "a/10" and "a/11" come before "a/9".
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a/10", "a/11", "a/9", "b/1", "b/2", "b/3"}));
  EXPECT_FALSE(fs::exists(root() / "a" / "7"));
  EXPECT_FALSE(fs::exists(root() / "a" / "8"));
  EXPECT_EQ(cache_test::read_file(repo.get_files({"a", 11, "win"})[0]->path()), "same in every revision");

  repo.clean_revisions();
  EXPECT_EQ(repo.entities().size(), 6u) << "three revisions or fewer are left alone";
}

TEST_F(cache_repo_fixture, HostileListsAreRefusedWithNothingCreatedOutsideTheRoot) {
  const std::string good_md5 = md5_of("x");
  const struct {
    std::string list;
    file_info_t file;
  } cases[] = {
      {"..", {"readme.txt", 1, good_md5}},
      {".", {"readme.txt", 1, good_md5}},
      {"", {"readme.txt", 1, good_md5}},
      {"a/../../x", {"readme.txt", 1, good_md5}},
      {"/abs", {"readme.txt", 1, good_md5}},
      {"a\\b", {"readme.txt", 1, good_md5}},
      {std::string("a\0b", 3), {"readme.txt", 1, good_md5}},
      {"lst", {"..", 1, good_md5}},
      {"lst", {"a/../../x", 1, good_md5}},
      {"lst", {"/abs", 1, good_md5}},
      {"lst", {"a\\b", 1, good_md5}},
      {"lst", {std::string("a\0b", 3), 1, good_md5}},
      {"lst", {"readme.txt", 1, "../../../../../../../../../../../x"}},
      {"lst", {"readme.txt", 1, "0123456789ABCDEF0123456789ABCDEF"}},
      {"lst", {"readme.txt", 1, ""}},
  };
  repo_t repo(root());
  const std::vector<std::string> outside_before = tree_of(top.path());
  for (const auto& c : cases) {
    const cache::repo_key_t key{c.list, 1, "win"};
    // Each merge pairs a valid file with a refused one. The whole merge throws and leaves no
    // context, not even the valid file's. The streamed reasons show which rule refused the case.
    EXPECT_THROW(merge(repo, key, {info_of("fine.txt", "fine"), c.file}), cache::cache_error_shell_t)
        << cache::check_list_name(c.list) << cache::check_file_info(c.file);
    EXPECT_TRUE(repo.get_files(key).empty());
  }
  EXPECT_TRUE(repo.entities().empty());
  // Nothing under the temporary directory changes, and the root holds nothing but its lock.
  EXPECT_EQ(tree_of(top.path()), outside_before);
  EXPECT_TRUE(tree_of(root()).empty());
}

TEST_F(cache_repo_fixture, AListNeverAnnouncedCreatesNothing) {
  repo_t repo(root());
  // Looking up an unknown key only reads. It creates no entity and no directory.
  EXPECT_TRUE(repo.get_files({"lst", 3, "win"}).empty());
  EXPECT_TRUE(repo.entities().empty());
  EXPECT_TRUE(tree_of(root()).empty());
}

TEST_F(cache_repo_fixture, TheRootIsPrivateAndOnlyTheUsersOwnIsAccepted) {
  const fs::path nested = top.path() / "a" / "b" / "root";
  // Missing parents are created, a trailing slash is accepted, and the root gets mode 0700
  // exactly.
  repo_t repo(nested.string() + "/");
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms_mask, fs::owner_all);

  cache_test::write_file(top.path() / "file", "x");
  // A regular file in the root's place is refused.
  EXPECT_THROW(repo_t(top.path() / "file"), cache::cache_error_shell_t);

  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  const fs::path foreign = top.path() / "foreign";
  fs::create_directories(foreign);
  // Only root can hand the directory over. The refusal must then name another user as the cause.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  try {
    repo_t refused(foreign);
    ADD_FAILURE() << "a root of another user was accepted";
  } catch (const cache::cache_error_shell_t& e) {
    EXPECT_NE(std::string(e.what()).find("belongs to another user"), std::string::npos) << e.what();
  }
}

// Another writer's bytes written in place, with the file's size and modification time kept: the repository never
// serves them as verified, whether it measured the file in a restart's scan or linked it into a new revision (before
// or after the write), and whether the copy is opened anew or was kept open from before.
TEST_F(cache_repo_fixture, AFileRewrittenInPlaceWithItsSizeAndTimeKeptIsNeverServedAsVerified) {
  enum class link_made { never, before_the_write, after_the_write };
  const struct {
    const char* name;
    link_made link;
  } cases[] = {
      {"measured by the scan", link_made::never},
      {"linked into a new revision, then rewritten", link_made::before_the_write},
      {"rewritten, then linked into a new revision", link_made::after_the_write},
  };
  const file_info_t info = info_of("setup.exe", "0123456789");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    const fs::path stored = store("lst", "1", "setup.exe", "0123456789");
    repo_t repo(root());
    merge(repo, {"lst", 1, "win"}, {info});
    const repo_t::files_t first = repo.get_files({"lst", 1, "win"});
    ASSERT_EQ(first.size(), 1u);
    // kept is a mapping opened before the rewrite. unchanged() must report the change on it.
    const file_ctx_t::mapping_t kept = first[0]->map();
    ASSERT_TRUE(kept);
    if (c.link == link_made::before_the_write) merge(repo, {"lst", 2, "win"}, {info});
    // The rewrite must succeed, so each case does replace the stored bytes.
    ASSERT_TRUE(cache_test::rewrite_in_place(stored, "ABCDEFGHIJ"));
    if (c.link == link_made::after_the_write) merge(repo, {"lst", 2, "win"}, {info});
    EXPECT_FALSE(kept->unchanged()) << "the copy opened before the write";
    // Dropping the context's mapping makes map() open the file anew, and that open must throw.
    first[0]->set_mapping(file_ctx_t::mapping_t());
    EXPECT_THROW(first[0]->map(), cache::cache_error_shell_t) << "a copy opened after it";
    // The scan-only case has no second revision.
    if (c.link == link_made::never) continue;
    const repo_t::files_t second = repo.get_files({"lst", 2, "win"});
    ASSERT_EQ(second.size(), 1u);
    // The second revision is checked only when the merge made it ready by linking. Its map must
    // then throw as well.
    if (second[0]->state() == file_ctx_t::ready) {
      EXPECT_THROW(second[0]->map(), cache::cache_error_shell_t) << "the new revision's name of the same data";
    }
  }
}

// The repository's own links and unlinks change the data's change time too: none of them makes an untouched file
// look changed, for the name linked, the names it shares the data with (found by a scan as links of each other) or
// copies kept open from before.
TEST_F(cache_repo_fixture, AnUntouchedFileStaysVerifiedThroughTheRepositorysOwnLinksAndPruning) {
  const file_info_t info = info_of("setup.exe", "0123456789");
  const fs::path stored = store("lst", "1", "setup.exe", "0123456789");
  // A link of the last run's merge: the scan finds two names of one data.
  fs::create_directories(root() / "lst" / "2");
  // The hard link exists before the repository does, so the scan meets two names of one inode.
  fs::create_hard_link(stored, root() / "lst" / "2" / stored.filename());
  repo_t repo(root());
  std::vector<file_ctx_t::mapping_t> kept;
  // Mappings of revisions 1 and 2 stay open through the later merges and pruning.
  for (std::uint64_t revision : {1, 2}) {
    merge(repo, {"lst", revision, "win"}, {info});
    const repo_t::files_t files = repo.get_files({"lst", revision, "win"});
    ASSERT_EQ(files.size(), 1u);
    kept.push_back(files[0]->map());
  }
  // Revisions 3 and 4 link the same data. With four revisions present, clean_revisions removes
  // revision 1.
  for (std::uint64_t revision : {3, 4}) merge(repo, {"lst", revision, "win"}, {info});
  repo.clean_revisions();
  ASSERT_FALSE(fs::exists(root() / "lst" / "1")) << "the oldest revision is pruned";
  // Links and unlinks touched the inode's change time, yet no kept mapping may report a change.
  for (const auto& mapping : kept) EXPECT_TRUE(mapping->unchanged());
  for (std::uint64_t revision : {2, 3, 4}) {
    SCOPED_TRACE(revision);
    const repo_t::files_t files = repo.get_files({"lst", revision, "win"});
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files[0]->state(), file_ctx_t::ready);
    // Each remaining revision reopens its file and must serve the original ten bytes.
    files[0]->set_mapping(file_ctx_t::mapping_t());
    const file_ctx_t::mapping_t mapping = files[0]->map();
    ASSERT_TRUE(mapping);
    EXPECT_EQ(test_support::served_bytes(*mapping), "0123456789");
  }
}

}  // namespace
