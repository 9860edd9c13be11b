/*
 * Tests shared_text_t, a handle to a shared text block. Copies point at the same characters, and a
 * moved-from handle reads as "". The block outlives the handle that made it, and copying on many
 * threads at once keeps the text intact.
 */
#include "kern/shared_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(SharedText, CopiesShareOneBlockThatLivesWhileAnyHandleDoes) {
  shared_text_t survivor;
  {
    shared_text_t original("tcp/127.0.0.1:2193");
    const shared_text_t copy = original;
    // Equal pointers show that a copy shares the block and does not duplicate it.
    EXPECT_EQ(original.c_str(), copy.c_str());
    survivor = copy;
    const shared_text_t moved = std::move(original);
    EXPECT_TRUE(original.empty());
    // A moved-from handle yields "" rather than a null pointer.
    EXPECT_STREQ("", original.c_str());
    EXPECT_EQ(copy.c_str(), moved.c_str());
  }
  EXPECT_STREQ("tcp/127.0.0.1:2193", survivor.c_str());
  // Self-assignment must not release the block the handle still points at.
  survivor = survivor;
  EXPECT_STREQ("tcp/127.0.0.1:2193", survivor.c_str());
}

TEST(SharedText, HoldsAnyTextWhole) {
  for (const std::string& text : {std::string(), std::string("a"), std::string(1000, 'z')}) {
    const shared_text_t shared(text);
    // empty() means a handle without a block, so one made from an empty string is still not empty.
    EXPECT_FALSE(shared.empty());
    EXPECT_EQ(text, shared.c_str());
  }
}

// Handles copied and dropped on many threads at once while the one that made the block lets go first: the block is
// freed once, after every read (the sanitizers watch both).
TEST(SharedText, HandlesOnManyThreadsKeepTheBlockUntilTheLastGoes) {
  const std::string expected = "tcp/[::1]:41234";
  shared_text_t made(expected);
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread captures its own copy before made is reset, so only the threads' handles keep
    // the block alive.
    threads.emplace_back([&go, &wrong, &expected, mine = made] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        const shared_text_t copy = mine;
        if (expected != copy.c_str()) ++wrong;
      }
    });
  }
  made = shared_text_t();
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
