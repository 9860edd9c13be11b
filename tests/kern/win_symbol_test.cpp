/*
 * Exercises win_symbol, which looks up a function by library and symbol name on first use and
 * keeps the result. A found pointer is handed out unchanged, a failed lookup stays failed for the
 * object's life, and get_or_throw names whichever of library or function was missing. libc's
 * gnu_get_libc_version serves as a function known to be present.
 */
#include "kern/win_symbol.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "kern/exception.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using version_function = const char*();

// Returns the text of the exception from get_or_throw, or a fixed marker when nothing is thrown.
std::string thrown_text(win_symbol<version_function>& symbol) {
  try {
    symbol.get_or_throw();
  } catch (const library_load_exception_shell_t& e) {
    return e.what();
  }
  return "nothing thrown";
}

std::string libc_path() {
  Dl_info info{};
  // dladdr names the file that holds gnu_get_libc_version, the libc actually loaded; the result is
  // empty if that file is not found.
  dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info);
  return info.dli_fname ? info.dli_fname : "";
}

}  // namespace

TEST(win_symbol, loads_a_present_function_once_and_hands_out_the_same_pointer) {
  win_symbol<version_function> symbol("libc.so.6", "gnu_get_libc_version");
  ASSERT_TRUE(symbol.available());
  EXPECT_EQ(symbol.get(), symbol.get_or_throw());
  EXPECT_STREQ(gnu_get_libc_version(), symbol.get()());
}

TEST(win_symbol, names_what_is_missing) {
  struct case_t {
    const char* module;
    const char* function;
    const char* text;
  } cases[] = {
      {"libc.so.6", "velmod_no_such_function", "function velmod_no_such_function not loaded"},
      {"libvelmod-missing.so.0", "sd_notify", "module libvelmod-missing.so.0 not loaded"},
  };
  for (const case_t& c : cases) {
    win_symbol<version_function> symbol(c.module, c.function);
    EXPECT_EQ(nullptr, symbol.get()) << c.module;
    EXPECT_FALSE(symbol.available()) << c.module;
    EXPECT_EQ(c.text, thrown_text(symbol));
    // The same text on a second call shows that the failure is kept rather than retried
    // differently.
    EXPECT_EQ(c.text, thrown_text(symbol)) << "the second use gives the same answer";
  }
}

TEST(win_symbol, never_looks_again_after_a_failed_load) {
  scratch_dir_t scratch("velmod-symbol");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path module = scratch.path() / "libappearing.so";
  win_symbol<version_function> early(module.c_str(), "gnu_get_libc_version");
  EXPECT_EQ(nullptr, early.get());

  // The library appears under the looked-for path only after the first lookup failed, as a symlink
  // to the loaded libc.
  fs::create_symlink(libc_path(), module);
  EXPECT_EQ(nullptr, early.get()) << "a missing library is not searched for again";
  win_symbol<version_function> fresh(module.c_str(), "gnu_get_libc_version");
  EXPECT_NE(nullptr, fresh.get()) << "the library is there for a new object";
}

TEST(win_symbol, threads_arriving_together_get_the_same_pointer) {
  win_symbol<version_function> symbol("libc.so.6", "gnu_get_libc_version");
  win_symbol<version_function>::pointer seen[4] = {};
  std::thread threads[4];
  // Four threads race on the first lookup; each must get the same pointer that later calls return.
  for (int i = 0; i < 4; ++i) threads[i] = std::thread([&, i] { seen[i] = symbol.get(); });
  for (std::thread& thread : threads) thread.join();
  for (auto pointer : seen) EXPECT_EQ(symbol.get(), pointer);
  EXPECT_NE(nullptr, seen[0]);
}
