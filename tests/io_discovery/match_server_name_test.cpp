#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/discovery/server.h"

namespace {

struct match_case {
  const char* name;
  const char* request;
  bool answered;
};

TEST(match_server_name, answers_empty_requests_and_the_name_with_ascii_letters_folded_only) {
  const match_case cases[] = {
      {"velmo", "", true},
      {"velmo", "velmo", true},
      {"velmo", "VeLmO", true},
      {"Velmo-1", "VELMO-1", true},
      {"velmo", "velmo1", false},
      {"velmo", "velm", false},
      {"velmo", "velmo ", false},
      {"velmo", "other", false},
      // only letters fold: '@' and '`', '[' and '{' differ by the same bit
      {"x@", "X`", false},
      {"x[", "X{", false},
      // UTF-8 bytes of other letters must match exactly
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "GR\xc3\xbc\xc3\x9f"
       "E",
       true},
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "GR\xc3\x9c\xc3\x9f"
       "E",
       false},
  };
  for (const match_case& c : cases) {
    const std::string request = c.request;
    std::vector<char> answer{'k', 'e', 'e', 'p'};
    const bool answered = io::discovery::match_server_name(
        c.name, boost::iterator_range<const char*>(request.data(), request.data() + request.size()), answer);
    EXPECT_EQ(c.answered, answered) << c.name << " / " << c.request;
    // a match answers with the name; a miss leaves the answer alone
    EXPECT_EQ(c.answered ? std::string(c.name) : std::string("keep"), std::string(answer.begin(), answer.end()))
        << c.name << " / " << c.request;
  }
}

}  // namespace
