/*
 * Tests the pure name rules of the cache: which list and file names from the network pass, which
 * MD5 texts pass, how long a name may be once stored, how a name and MD5 become one directory
 * entry and are read back, and which revision directory names parse. Each check returns an empty
 * string on success and a reason otherwise, so every case compares .empty() with its verdict.
 */
#include "proxy/cache_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

const std::string md5 = "0123456789abcdef0123456789abcdef";

TEST(CacheNames, NamesFromTheNetworkThatWouldLeaveTheRootAreRefused) {
  // A list name must be one component, while a file name may be several joined by slashes. Both
  // refuse empty, "." and ".." components, leading, doubled or trailing slashes, backslashes and
  // NUL bytes, but accept a tilde.
  const struct {
    std::string name;
    bool list_ok;
    bool file_ok;
  } cases[] = {
      {"readme.txt", true, true},
      {"win/setup.exe", false, true},
      {"a/b/c", false, true},
      {"..", false, false},
      {".", false, false},
      {"", false, false},
      {"a/../../x", false, false},
      {"a/./x", false, false},
      {"/abs", false, false},
      {"a//b", false, false},
      {"a/", false, false},
      {"a\\b", false, false},
      {std::string("a\0b", 3), false, false},
      {"a~b", true, true},
      {"PROGRA~1.TXT", true, true},
      {"a\\-b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache::check_list_name(c.name).empty(), c.list_ok) << c.name;
    EXPECT_EQ(cache::check_file_name(c.name).empty(), c.file_ok) << c.name;
  }
}

TEST(CacheNames, OnlyLowerCaseHexadecimalMd5TextsAreAccepted) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {md5, true},        {"0123456789ABCDEF0123456789ABCDEF", false}, {md5.substr(1), false},
      {md5 + "0", false}, {"g123456789abcdef0123456789abcdef", false}, {"../../../../../../../../../../etc", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cache::check_md5_text(c.text).empty(), c.ok) << c.text;
  // A whole announced file is refused for an upper-case MD5, and for a 300-byte name that is too
  // long once stored.
  EXPECT_FALSE(cache::check_file_info({"readme.txt", 1, "0123456789ABCDEF0123456789ABCDEF"}).empty());
  EXPECT_FALSE(cache::check_file_info({std::string(300, 'x'), 1, md5}).empty());
}

// The leaf of a one-component name spends 1 + 1 + 32 bytes around it and its download one more, out of NAME_MAX.
TEST(CacheNames, TheLengthLimitCountsEveryTildeAsItsTwoStoredBytes) {
  // With NAME_MAX at 255, longest is 220. A tilde is stored as a backslash and a dash, so 218 x's
  // plus a tilde take 220 bytes and pass, while 219 plus a tilde take 221 and fail. 110 tildes
  // take exactly 220.
  const std::size_t longest = NAME_MAX - 35;
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(longest, 'x'), true},           {std::string(longest + 1, 'x'), false},
      {std::string(longest - 2, 'x') + "~", true}, {std::string(longest - 1, 'x') + "~", false},
      {std::string(longest / 2, '~'), true},       {std::string(longest / 2 + 1, '~'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cache::check_file_info({c.name, 1, md5}).empty(), c.ok) << c.name.size();
}

// Components are joined by "~", each literal tilde becomes backslash-dash, and "~" plus the MD5
// ends the leaf. Only a one-component name gets a leading "~", so "~/~" has none.
TEST(CacheNames, StoredNamesReadBackToTheAnnouncedNameAndMd5) {
  const struct {
    std::string name;
    std::string leaf;
  } cases[] = {
      {"win/setup.exe", "win~setup.exe~" + md5},
      {"readme.txt", "~readme.txt~" + md5},
      {"a/b/c", "a~b~c~" + md5},
      {"PROGRA~1.TXT", "~PROGRA\\-1.TXT~" + md5},
      {"~start", "~\\-start~" + md5},
      {"end~", "~end\\-~" + md5},
      {"~", "~\\-~" + md5},
      {"~~", "~\\-\\-~" + md5},
      {"win~x/a~b/~", "win\\-x~a\\-b~\\-~" + md5},
      {"~/~", "\\-~\\-~" + md5},
      {"a-b/c-", "a-b~c-~" + md5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache::stored_name({c.name, 1, md5}), c.leaf);
    std::string name, text;
    ASSERT_TRUE(cache::decode_stored_name(c.leaf, name, text)) << c.leaf;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(text, md5);
  }
}

// Only the exact form stored_name produces is read back. Refused: a missing or short MD5, a
// trailing tilde, a dot component, a slash, a backslash not followed by a dash, a leading tilde
// before several components, or one component without it.
TEST(CacheNames, LeavesThatAreNoStoredNameAreNotReadBack) {
  const std::string leaves[] = {
      "plain",           "~readme.txt",  "~a~b~" + md5,
      "..~x~" + md5,     "~..~" + md5,   "~readme.txt~" + md5.substr(2),
      "~x~" + md5 + "~", "~a\\b~" + md5, "~a\\~" + md5,
      "~a\\\\-~" + md5,  "a\\~b~" + md5, "~\\~" + md5,
      "~a\\-~b~" + md5,  "\\-~" + md5,   "~\\-/x~" + md5,
  };
  for (const std::string& leaf : leaves) {
    std::string name, text;
    EXPECT_FALSE(cache::decode_stored_name(leaf, name, text)) << leaf;
  }
}

// No sign, no leading zero except in "0" itself, and nothing above UINT64_MAX.
TEST(CacheNames, RevisionDirectoriesAreCanonicalDecimals) {
  const struct {
    std::string text;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"7", true, 7},    {"0", true, 0},    {"18446744073709551615", true, UINT64_MAX},
      {"007", false, 0}, {"", false, 0},    {"18446744073709551616", false, 0},
      {"-1", false, 0},  {"abc", false, 0}, {"+1", false, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t value = 0;
    EXPECT_EQ(cache::parse_revision(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

}  // namespace
