#include "kern/stable_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(StableTexts, EveryCopyKeepsItsPlaceAndContentsWhileMoreAreAdded) {
  stable_texts_t texts;
  const std::vector<std::string> originals = {"tcp/127.0.0.1:2193", "", std::string(300, 'x'), "tcp/[::1]:41234"};
  std::vector<const char*> copies;
  for (const std::string& original : originals) copies.push_back(texts.add(original));
  for (std::size_t i = 0; i < originals.size(); ++i) {
    EXPECT_EQ(originals[i], copies[i]);
    EXPECT_NE(originals[i].c_str(), copies[i]) << "a copy, not the caller's text";
  }
}

}  // namespace
