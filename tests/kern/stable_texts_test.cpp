#include "kern/stable_texts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kern/shared_text.h"

namespace {

// The first text is held alone, the second turns it into a chain: each keeps its place after its caller let go.
TEST(StableTexts, EveryTextKeepsItsBlockAndContentsAfterItsOtherHoldersAreGone) {
  stable_texts_t texts;
  const std::vector<std::string> originals = {"tcp/127.0.0.1:2193", "", std::string(300, 'x'), "tcp/[::1]:41234"};
  std::vector<const char*> kept;
  for (const std::string& original : originals) {
    const shared_text_t text(original);
    kept.push_back(texts.add(text));
    EXPECT_EQ(text.c_str(), kept.back()) << "the block itself, not a copy";
  }
  for (std::size_t i = 0; i < originals.size(); ++i) EXPECT_EQ(originals[i], kept[i]);
  EXPECT_STREQ("", texts.add(shared_text_t()));
}

// A reader on another thread sees "none", then whole texts only, each one added before, while the texts are added.
TEST(StableTexts, TheNewestTextIsReadWholeFromAnotherThreadWhileTextsAreAdded) {
  stable_texts_t texts;
  EXPECT_STREQ("none", texts.newest("none"));
  std::vector<std::string> originals;
  for (int i = 0; i < 200; ++i)
    originals.push_back("tcp/10.0.0." + std::to_string(i) + ":" + std::to_string(40000 + i));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    std::size_t last = 0;
    while (!done.load()) {
      const char* seen = texts.newest("none");
      if (std::strcmp(seen, "none") == 0) continue;
      std::size_t at = last;
      while (at < originals.size() && originals[at] != seen) ++at;
      if (at == originals.size()) ++torn;  // not a text added, or one older than a text seen before
      last = at < originals.size() ? at : last;
    }
  });
  for (const std::string& original : originals) {
    texts.add(shared_text_t(original));
    texts.add(shared_text_t());
    EXPECT_EQ(original, texts.newest("none"));
  }
  done = true;
  reader.join();
  EXPECT_EQ(0, torn.load());
}

}  // namespace
