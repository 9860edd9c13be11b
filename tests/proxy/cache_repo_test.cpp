#include "proxy/cache_repo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "io/log_capture.h"
#include "proxy/cache_error.h"
#include "proxy/cache_names.h"
#include "proxy/cache_test_support.h"

namespace {

namespace fs = boost::filesystem;
using cache::cache_t;
using cache::file_info_t;
using cache_test::md5_of;
typedef cache_t::file_ctx_t file_ctx_t;
typedef cache_t::repo_t repo_t;

file_info_t info_of(const std::string& name, const std::string& contents) {
  return {name, contents.size(), md5_of(contents)};
}

void download(const boost::shared_ptr<file_ctx_t>& file, const std::string& contents) {
  auto started = file->download_started();
  ASSERT_TRUE(started);
  started->write(contents.data(), contents.size());
  ASSERT_EQ(file->state(), file_ctx_t::ready);
}

// Every entry below dir, however deep, as paths relative to dir.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> entries;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
    entries.push_back(it->path().lexically_relative(dir).string());
  return entries;
}

class cache_repo_fixture : public ::testing::Test {
 protected:
  fs::path root() const { return top.path() / "root"; }
  // A file as a finished download leaves it in a revision directory.
  fs::path store(const std::string& list, const std::string& revision, const std::string& name,
                 const std::string& contents) {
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
    repo.merge(key, announced);
    const repo_t::files_t list = repo.get_files(key);
    ASSERT_EQ(list.size(), files.size());
    for (std::size_t i = 0; i + 1 < files.size(); ++i) download(list[i], files[i].second);
    leftover = list.back()->temp_path();
    cache_test::write_file(leftover, "unfin");
  }

  repo_t again(root());
  ASSERT_EQ(again.entities().size(), 1u);
  EXPECT_EQ(again.entities()[0].name, "lst");
  EXPECT_EQ(again.entities()[0].revision, 5u);
  EXPECT_TRUE(again.get_files(key).empty()) << "lists come from announcements only";
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    const auto found = again.find_ctx(announced[i]);
    ASSERT_TRUE(found) << files[i].first;
    EXPECT_EQ(found->state(), file_ctx_t::ready);
    ASSERT_TRUE(found->map());
    EXPECT_EQ(std::string(found->map()->const_data(), found->map()->size()), files[i].second);
  }
  EXPECT_FALSE(again.find_ctx(announced.back()));
  EXPECT_EQ(cache_test::read_file(leftover), "unfin");

  again.merge(key, announced);
  const repo_t::files_t list = again.get_files(key);
  ASSERT_EQ(list.size(), files.size());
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
  cache_test::write_file(root() / "lst" / "6" / "x~", "leftover");
  const fs::path foreign = root() / "lst" / "5" / "notes";
  cache_test::write_file(foreign, "not ours");
  fs::create_directories(root() / "lst" / "abc");
  fs::create_directories(root() / "lst" / "007");
  const fs::path outside = top.path() / "outside";
  cache_test::write_file(outside / "7" / cache::stored_name(info_of("o.txt", "other")), "other");
  fs::create_directory_symlink(outside, root() / "linked");
  fs::create_directory_symlink(outside / "7", root() / "lst" / "7");
  fs::create_symlink(outside / "7" / cache::stored_name(info_of("o.txt", "other")),
                     root() / "lst" / "5" / cache::stored_name(info_of("o.txt", "other")));

  repo_t repo(root());
  ASSERT_EQ(repo.entities().size(), 1u);
  EXPECT_EQ(repo.entities()[0].revision, 5u);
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
    for (const std::string& line : log.lines())
      warned |= line.find(" wrn ") != std::string::npos && line.find(skipped) != std::string::npos;
    EXPECT_TRUE(warned) << skipped;
  }

  // The stale file's name is free again: its download can move into place.
  repo.merge({"lst", 5, "win"}, {info_of("stale.txt", "original")});
  download(repo.get_files({"lst", 5, "win"})[0], "original");
}

TEST_F(cache_repo_fixture, IdenticalFilesOfTwoRevisionsShareOneInode) {
  repo_t repo(root());
  const file_info_t shared = info_of("win/setup.exe", "0123456789");
  const file_info_t pending = info_of("readme.txt", "read me");
  repo.merge({"lst", 1, "win"}, {shared, pending});
  const repo_t::files_t first = repo.get_files({"lst", 1, "win"});
  download(first[0], "0123456789");
  auto in_download = first[1]->download_started();

  repo.merge({"lst", 2, "win"}, {shared, pending});
  const repo_t::files_t second = repo.get_files({"lst", 2, "win"});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]->state(), file_ctx_t::ready);
  EXPECT_EQ(second[0]->path(), root() / "lst" / "2" / first[0]->path().filename());
  EXPECT_EQ(cache_test::inode_of(second[0]->path()), cache_test::inode_of(first[0]->path()));
  EXPECT_EQ(second[1]->state(), file_ctx_t::not_existent) << "a file in download elsewhere is not linked";
  EXPECT_NE(second[1], first[1]);

  // The other platform of the same revision announcing the same file gets the same context.
  repo.merge({"lst", 2, "mac"}, {shared});
  EXPECT_EQ(repo.get_files({"lst", 2, "mac"})[0], second[0]);
}

TEST_F(cache_repo_fixture, PruningKeepsTheThreeNewestRevisionsOfEachList) {
  for (const char* revision : {"7", "8", "9", "10"}) store("a", revision, "shared.bin", "same in every revision");
  store("a", "7", "old.txt", "only in 7");
  for (const char* revision : {"1", "2", "3"}) store("b", revision, "readme.txt", revision);
  repo_t repo(root());
  ASSERT_EQ(repo.entities().size(), 7u);
  // 8 links its file to 7's, as a merge does.
  repo.merge({"a", 11, "win"}, {info_of("shared.bin", "same in every revision")});
  ASSERT_EQ(repo.get_files({"a", 11, "win"})[0]->state(), file_ctx_t::ready);

  repo.clean_revisions();
  std::vector<std::string> left;
  for (const auto& entity : repo.entities()) left.push_back(entity.name + "/" + std::to_string(entity.revision));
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
    EXPECT_THROW(repo.merge(key, {info_of("fine.txt", "fine"), c.file}), cache::cache_error_shell_t)
        << cache::check_list_name(c.list) << cache::check_file_info(c.file);
    EXPECT_TRUE(repo.get_files(key).empty());
  }
  EXPECT_TRUE(repo.entities().empty());
  EXPECT_EQ(tree_of(top.path()), outside_before);
  EXPECT_TRUE(tree_of(root()).empty());
}

TEST_F(cache_repo_fixture, AListNeverAnnouncedCreatesNothing) {
  repo_t repo(root());
  EXPECT_TRUE(repo.get_files({"lst", 3, "win"}).empty());
  EXPECT_TRUE(repo.entities().empty());
  EXPECT_TRUE(tree_of(root()).empty());
}

TEST_F(cache_repo_fixture, TheRootIsPrivateAndOnlyTheUsersOwnIsAccepted) {
  const fs::path nested = top.path() / "a" / "b" / "root";
  repo_t repo(nested.string() + "/");
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms_mask, fs::owner_all);

  cache_test::write_file(top.path() / "file", "x");
  EXPECT_THROW(repo_t(top.path() / "file"), cache::cache_error_shell_t);

  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  const fs::path foreign = top.path() / "foreign";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  try {
    repo_t refused(foreign);
    ADD_FAILURE() << "a root of another user was accepted";
  } catch (const cache::cache_error_shell_t& e) {
    EXPECT_NE(std::string(e.what()).find("belongs to another user"), std::string::npos) << e.what();
  }
}

}  // namespace
