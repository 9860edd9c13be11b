/*
 * Tests the parameter helpers, one table of cases per test checked in a loop: parse_params splits
 * parameter text at runs of blanks and decodes each word's % escapes, and throws a message naming
 * the bad word; parse_filter_list splits at every comma, untrimmed, into a set; and the decimal
 * parsers accept only whole runs of digits that fit their width.
 */
#include "io/proto/params.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "kern/exception.h"

namespace {

using io::proto::params_range;

// The range points into text, so it is valid only while that string lives.
params_range range_of(const std::string& text) {
  return params_range(text.data(), text.data() + text.size());
}

TEST(parse_params, splits_at_runs_of_blanks_and_decodes_each_word) {
  struct {
    std::string text;
    std::vector<std::string> values;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"a  b", {"a", "b"}},
      {"a%Sb c", {"a b", "c"}},
      {"%Z x %Z", {"", "x", ""}},
      {"%L%M%P%T%N%R %00%FF", {"\r\n, %\t\n\r", std::string("\0\xff", 2)}},
      {"tab\tinside", {"tab\tinside"}},
  };
  // A tab is not a separator, so "tab\tinside" stays one word; %Z decodes to an empty word, so
  // empty words survive where runs of spaces vanish.
  for (const auto& c : cases) EXPECT_EQ(c.values, io::proto::parse_params(range_of(c.text))) << c.text;
}

TEST(parse_params, malformed_escape_names_the_word) {
  struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"ok bad%", "single % at end: \"bad%\""},
      {"%4", "single char after %: \"%4\""},
      {"x%GZ", "invalid quoted string \"x%GZ\" at 4"},
  };
  for (const auto& c : cases) {
    try {
      io::proto::parse_params(range_of(c.text));
      // Reached only when the parse threw nothing.
      ADD_FAILURE() << c.text;
    } catch (const quoted_format_exception_shell_t& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }
  // One word alone is decoded too: "%S" gives a single space.
  EXPECT_EQ(" ", io::proto::dequote_param(range_of("%S")));
}

TEST(parse_filter_list, every_comma_separates_and_members_stay_untrimmed) {
  typedef std::unordered_set<std::string> set_t;
  struct {
    std::string list;
    set_t members;
  } cases[] = {
      {"", {}},
      {"COMP", {"COMP"}},
      {"COMP,CRYPT", {"COMP", "CRYPT"}},
      {"COMP, CRYPT", {"COMP", " CRYPT"}},
      {"COMP,,CRYPT,", {"COMP", "", "CRYPT"}},
      {",", {""}},
      {"COMP,COMP", {"COMP"}},
  };
  // Duplicates collapse in the set, so ",," and a trailing comma give one empty member.
  for (const auto& c : cases) EXPECT_EQ(c.members, io::proto::parse_filter_list(c.list)) << c.list;
  // The blank after the comma stays in the member, so the trimmed name is absent.
  EXPECT_EQ(0u, io::proto::parse_filter_list("COMP, CRYPT").count("CRYPT"));
}

TEST(parse_decimal, accepts_whole_runs_of_digits_that_fit) {
  struct {
    std::string text;
    bool fits_u64;
    std::uint64_t value;
    bool fits_u32;
  } cases[] = {
      {"0", true, 0, true},
      {"007", true, 7, true},
      {"4294967295", true, 4294967295ull, true},
      {"4294967296", true, 4294967296ull, false},
      {"18446744073709551615", true, 18446744073709551615ull, false},
      {"18446744073709551616", false, 0, false},
      {"99999999999999999999", false, 0, false},
      {"", false, 0, false},
      {"+1", false, 0, false},
      {"-1", false, 0, false},
      {" 1", false, 0, false},
      {"1 ", false, 0, false},
      {"1x", false, 0, false},
      {"0x10", false, 0, false},
  };
  for (const auto& c : cases) {
    // 99 marks untouched: a failed parse, such as "18446744073709551616", one past the 64-bit
    // maximum, must leave wide unchanged.
    std::uint64_t wide = 99;
    EXPECT_EQ(c.fits_u64, io::proto::parse_decimal_u64(range_of(c.text), wide)) << c.text;
    EXPECT_EQ(c.fits_u64 ? c.value : 99, wide) << c.text;
    std::uint32_t narrow = 99;
    EXPECT_EQ(c.fits_u32, io::proto::parse_decimal_u32(range_of(c.text), narrow)) << c.text;
    // Narrow is compared only on success; after a failure its value is not checked.
    if (c.fits_u32) {
      EXPECT_EQ(c.value, narrow) << c.text;
    }
  }
}

}  // namespace
