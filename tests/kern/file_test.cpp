/*
 * Checks file_t's path splitting and stat and file2mbuf's reading of byte ranges into an mbuf_t.
 * It also covers the exception types file2mbuf throws, the order in which get_temp_dir consults
 * TEMP, TMP and TMPDIR, and that get_module_file_name names the running executable.
 * temp_dir_fixture gives each test a fresh mkdtemp directory. environment_fixture saves the three
 * variables before a test and sets or unsets them back afterwards.
 */
#include "kern/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kern/exception.h"
#include "kern/module_file_name.h"
#include "kern/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The directory ends at the last slash or backslash, and a lone leading slash leaves it empty.
// dot_position counts within the name: "proxy.xml" gives 5. Trailing dots are not an extension:
// "file.txt.." gives "txt" at 4, while "a.." gives none.
TEST(file_t, split_full_path_cases) {
  constexpr size_t none = std::string::npos;
  struct {
    const char* full_path;
    const char* directory;
    const char* name;
    const char* extension;
    size_t dot_position;
  } cases[] = {
      {"C:\\dir/sub\\name.tar.gz", "C:\\dir/sub", "name.tar.gz", "gz", 8},
      {"/etc/velmod/proxy.xml", "/etc/velmod", "proxy.xml", "xml", 5},
      {"dir/file.txt..", "dir", "file.txt..", "txt", 4},
      {"dir/README", "dir", "README", "", none},
      {"dir/.", "dir", ".", "", 0},
      {"a..", "", "a..", "", none},
      {".profile", "", ".profile", "profile", 0},
      {"proxy.xml", "", "proxy.xml", "xml", 5},
      {"/velmod.log", "", "velmod.log", "log", 6},
      {"dir/", "dir", "", "", none},
  };
  for (auto& c : cases) {
    file_t file;
    file.full_path = c.full_path;
    file.split_full_path();
    EXPECT_EQ(c.directory, file.directory) << c.full_path;
    EXPECT_EQ(c.name, file.name) << c.full_path;
    EXPECT_EQ(c.extension, file.extension) << c.full_path;
    EXPECT_EQ(c.dot_position, file.dot_position) << c.full_path;
  }
}

// A second split must reset directory, extension and dot position, not keep the values of the
// previous path.
TEST(file_t, reused_object_forgets_the_previous_path) {
  file_t file;
  file.full_path = "/a/b.txt";
  file.split_full_path();
  file.full_path = "plain";
  file.split_full_path();
  EXPECT_EQ("", file.directory);
  EXPECT_EQ("", file.extension);
  EXPECT_EQ(std::string::npos, file.dot_position);
}

// Splitting with no full_path set throws a BUG shell rather than returning empty parts.
TEST(file_t, empty_full_path_is_a_bug) {
  file_t file;
  try {
    file.split_full_path();
    FAIL();
  } catch (BUG_exception_shell_t& e) {
    EXPECT_STREQ("empty fullpath", e.what());
  }
}

class temp_dir_fixture : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmod-file-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_file(const char* name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
};

using file_stat = temp_dir_fixture;

// stat fills status and returns true for an existing file. For a missing file it returns false and
// sets status_failed.
TEST_F(file_stat, existing_and_missing_files) {
  file_t file;
  file.full_path = write_file("f", "12345");
  EXPECT_TRUE(file.stat());
  EXPECT_FALSE(file.status_failed);
  EXPECT_EQ(5, file.status.st_size);
  file.full_path = (dir_ / "missing").string();
  EXPECT_FALSE(file.stat());
  EXPECT_TRUE(file.status_failed);
}

class file2mbuf_test : public temp_dir_fixture {
 protected:
  void SetUp() override {
    temp_dir_fixture::SetUp();
    // 100 bytes cycling through A to Z, so any offset and length selects a recognisable slice.
    for (int i = 0; i < 100; ++i) content_ += static_cast<char>('A' + i % 26);
    path_ = write_file("hundred.bin", content_);
  }

  std::string content_;
  std::string path_;
};

enum class outcome { ok, io_error, noent, range };

// file2mbuf appends to what the buffer already holds and leaves it unchanged when it throws. A
// read ending exactly at byte 100 succeeds, and one past it is a range error. whole_file succeeds
// only from offset 0. A length of 2^32 and a seek near UINT64_MAX fail as io errors with their own
// texts. Every message gives its text and then the quoted path.
TEST_F(file2mbuf_test, ranges_of_a_100_byte_file) {
  struct {
    uint64_t offset;
    uint64_t length;
    outcome expected;
    const char* text;  // message before the file name
  } cases[] = {
      {0, whole_file, outcome::ok, nullptr},
      {0, 100, outcome::ok, nullptr},
      {95, 5, outcome::ok, nullptr},
      {100, 0, outcome::ok, nullptr},
      {0, 0, outcome::ok, nullptr},
      {95, 10, outcome::range, "cannot read after end of file "},
      {101, 0, outcome::range, "cannot read after end of file "},
      {0, 0xFFFFFFFFu, outcome::range, "cannot read after end of file "},
      {10, whole_file, outcome::range, "cannot read after end of file "},
      {0, 0x100000000u, outcome::io_error, "requested block of file "},
      {UINT64_MAX - 3, 5, outcome::io_error, "cannot set file "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    mbuf_t buffer;
    buffer.append("head:");
    try {
      file2mbuf(buffer, path_.c_str(), c.offset, c.length);
      ASSERT_EQ(outcome::ok, c.expected);
      // whole_file stands for the whole length, so the expected slice is the full content.
      size_t length = c.length == whole_file ? content_.size() : c.length;
      EXPECT_EQ("head:" + content_.substr(c.offset, length), std::string(buffer.data, buffer.size));
    } catch (io_error_exception_shell_t& e) {
      ASSERT_NE(outcome::ok, c.expected) << e.what();
      EXPECT_EQ(c.expected == outcome::range, dynamic_cast<invalid_io_range_exception*>(e.exception()) != nullptr);
      EXPECT_EQ(0u, std::string(e.what()).find(std::string(c.text) + "\"" + path_ + "\"")) << e.what();
      EXPECT_EQ("head:", std::string(buffer.data, buffer.size));
    }
  }
}

// Only a missing file is a noent. A missing directory in the path, or a directory opened as a
// file, is a plain io error. Every case reports "cannot open file" with the quoted name and is
// never a range error.
TEST_F(file2mbuf_test, missing_file_directory_and_a_directory_as_file) {
  struct {
    std::string name;
    bool noent;
  } cases[] = {
      {(dir_ / "missing.xml").string(), true},
      {"velmod-no-such-file-here.xml", true},
      {(dir_ / "no-dir" / "missing.xml").string(), false},
      {dir_.string(), false},
  };
  for (auto& c : cases) {
    mbuf_t buffer;
    try {
      file2mbuf(buffer, c.name.c_str(), 0, whole_file);
      ADD_FAILURE() << c.name;
    } catch (io_error_exception_shell_t& e) {
      EXPECT_EQ(c.noent, dynamic_cast<noent_exception*>(e.exception()) != nullptr) << e.what();
      EXPECT_EQ(0u, std::string(e.what()).find("cannot open file \"" + c.name + "\" because of ")) << e.what();
      EXPECT_EQ(nullptr, dynamic_cast<invalid_io_range_exception*>(e.exception()));
    }
  }
}

// The view covers only the path's length inside a longer string, so file2mbuf must use just that
// many characters. The one-argument form reads the whole file and gives terminated text through
// c_str.
TEST_F(file2mbuf_test, name_given_as_a_view_that_is_not_terminated) {
  std::string longer = path_ + "-and-more";
  mbuf_t buffer;
  file2mbuf(buffer, lstr_t(path_.size(), longer.data()), 90, 10);
  EXPECT_EQ(content_.substr(90), std::string(buffer.data, buffer.size));

  mbuf_t whole = file2mbuf(lstr_t(path_.size(), longer.data()));
  EXPECT_EQ(content_, std::string(whole.data, whole.size));
  EXPECT_STREQ(content_.c_str(), whole.c_str());
}

TEST_F(file2mbuf_test, empty_file_gives_an_empty_buffer) {
  mbuf_t whole = file2mbuf(lstr_t(write_file("empty", "").c_str()));
  EXPECT_EQ(0u, whole.size);
}

// Counts the entries of /proc/self/fd before and after 20 rounds of one success and two failures.
// Equal counts mean every path closed its descriptor. The iterator's own descriptor is open during
// both counts.
TEST_F(file2mbuf_test, descriptors_are_closed_on_every_path) {
  auto open_descriptors = [] {
    size_t count = 0;
    for (auto& entry : fs::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++count;
    }
    return count;
  };
  size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    mbuf_t buffer;
    file2mbuf(buffer, path_.c_str(), 0, 10);
    EXPECT_THROW(file2mbuf(buffer, path_.c_str(), 95, 10), invalid_io_range_exception_shell_t);
    EXPECT_THROW(file2mbuf(buffer, dir_.c_str(), 0, 10), io_error_exception_shell_t);
  }
  EXPECT_EQ(before, open_descriptors());
}

// The test sets and unsets these three variables, so the fixture puts back whatever each held
// before.
class environment_fixture : public testing::Test {
 protected:
  static constexpr const char* names[] = {"TEMP", "TMP", "TMPDIR"};

  void SetUp() override {
    for (size_t i = 0; i < 3; ++i) {
      const char* value = std::getenv(names[i]);
      saved_[i].set = value != nullptr;
      if (value) saved_[i].value = value;
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < 3; ++i) {
      if (saved_[i].set)
        ::setenv(names[i], saved_[i].value.c_str(), 1);
      else
        ::unsetenv(names[i]);
    }
  }

  struct saved_variable {
    bool set = false;
    std::string value;
  } saved_[3];
};

using temp_dir = environment_fixture;

// The first set, non-empty variable among TEMP, TMP and TMPDIR wins, and an empty value counts as
// unset. With none left, the result is "/tmp".
TEST_F(temp_dir, first_variable_set_wins_then_slash_tmp) {
  struct {
    const char* temp;
    const char* tmp;
    const char* tmpdir;
    const char* expected;
  } cases[] = {
      {"/t/temp", "/t/tmp", "/t/tmpdir", "/t/temp"},
      {nullptr, "/t/tmp", "/t/tmpdir", "/t/tmp"},
      {nullptr, nullptr, "/t/tmpdir", "/t/tmpdir"},
      {nullptr, nullptr, nullptr, "/tmp"},
      {"", "/t/tmp", nullptr, "/t/tmp"},
      {"", "", "", "/tmp"},
  };
  for (size_t n = 0; n < sizeof cases / sizeof cases[0]; ++n) {
    auto& c = cases[n];
    const char* values[] = {c.temp, c.tmp, c.tmpdir};
    for (size_t i = 0; i < 3; ++i) {
      if (values[i])
        ::setenv(names[i], values[i], 1);
      else
        ::unsetenv(names[i]);
    }
    EXPECT_STREQ(c.expected, get_temp_dir()) << "case " << n;
  }
}

// The path must be absolute and must name the same inode on the same device as /proc/self/exe.
TEST(module_file_name, names_the_running_executable) {
  std::string path = get_module_file_name();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ('/', path[0]);
  struct stat named {
  }, running{};
  ASSERT_EQ(0, ::stat(path.c_str(), &named));
  ASSERT_EQ(0, ::stat("/proc/self/exe", &running));
  EXPECT_EQ(running.st_ino, named.st_ino);
  EXPECT_EQ(running.st_dev, named.st_dev);
}

}  // namespace
