#include "kern/stable_texts.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
