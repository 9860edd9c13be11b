/*
 * Tests token quoting. Quoted output must be one non-empty run of printable ASCII without spaces,
 * using percent escapes for empty text, percent, CR, LF, CR LF, comma-space, space, tab and hex
 * bytes, and dequote_string must undo it exactly. Malformed tokens must throw
 * quoted_format_exception with a message naming the fault.
 */
#include "kern/quoting.h"

#include <gtest/gtest.h>

#include <string>

#include "kern/exception.h"

namespace {

std::string bytes(const char* data, size_t length) {
  return std::string(data, length);
}

// The property every quoted output is held to: bytes 0x21 through 0x7E only, and at least one of
// them.
bool is_token(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::string dequoted(const std::string& text) {
  std::string out;
  dequote_string(lstr_t(text.size(), text.data()), out);
  return out;
}

}  // namespace

// Pairs are taken greedily from the left: "\r\r\n" gives %R then %L. In ",  ," the first comma and
// space give %M, the next space gives %S, then the comma stays plain.
TEST(quoting, quote_table) {
  struct {
    std::string plain;
    const char* token;
  } cases[] = {
      {"", "%Z"},
      {"%Z", "%PZ"},
      {"plain-Text_09", "plain-Text_09"},
      {"\r", "%R"},
      {"\r\n", "%L"},
      {"\n\r", "%N%R"},
      {"a\r", "a%R"},
      {"\r\r\n", "%R%L"},
      {"\r\n\n", "%L%N"},
      {", ", "%M"},
      {",  ,", "%M%S,"},
      {",a", ",a"},
      {"a,", "a,"},
      {"a b\tc", "a%Sb%Tc"},
      {"100%", "100%P"},
      {"\xff", "%FF"},
      {"\x7f", "%7F"},
      {bytes("\0", 1), "%00"},
      {"\x1f\x0b\x80", "%1F%0B%80"},
      {"!~\"'", "!~\"'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.token, quoted(c.plain));
    EXPECT_EQ(c.plain, dequoted(c.token)) << c.token;
  }
}

// quote_string appends to its output and writes %Z for empty input. dequote_string first discards
// what the output held, and an empty lstr_t decodes to empty text.
TEST(quoting, quote_appends_and_dequote_replaces) {
  std::string out = "x ";
  quote_string("a b", 3, out);
  quote_string("", 0, out);
  EXPECT_EQ("x a%Sb%Z", out);
  EXPECT_EQ("a%Sb", quoted("a bcd", 3));

  out = "old";
  dequote_string(lstr_t("n%Sw"), out);
  EXPECT_EQ("n w", out);
  dequote_string(lstr_t("%Z"), out);
  EXPECT_EQ("", out);
  out = "old";
  dequote_string(lstr_t(), out);
  EXPECT_EQ("", out);
}

TEST(quoting, dequote_accepts_lower_case_hex_and_copies_other_bytes) {
  // Hex escapes accept lower case, and bytes outside any escape, raw control bytes included, are
  // copied unchanged.
  EXPECT_EQ("\xff\xab", dequoted("%ff%aB"));
  EXPECT_EQ("%\r\n, \t", dequoted("%P%L%M%T"));
  EXPECT_EQ(bytes("a b\x01\n\0z", 7), dequoted(bytes("a b\x01\n\0z", 7)));
}

// All 65,536 two-byte texts test the pair escapes against every neighbour.
TEST(quoting, round_trip_of_every_byte_pair) {
  for (int first = 0; first < 256; ++first) {
    std::string one(1, static_cast<char>(first));
    ASSERT_TRUE(is_token(quoted(one))) << first;
    ASSERT_EQ(one, dequoted(quoted(one))) << first;
    for (int second = 0; second < 256; ++second) {
      std::string two = one + static_cast<char>(second);
      std::string token = quoted(two);
      ASSERT_TRUE(is_token(token)) << first << " " << second;
      ASSERT_EQ(two, dequoted(token)) << first << " " << second;
    }
  }
}

TEST(quoting, round_trip_of_long_mixed_text) {
  std::string text;
  uint32_t state = 12345;
  for (int i = 0; i < 20000; ++i) {
    state = state * 1103515245u + 12345u;
    // Bias toward the bytes that have escapes of their own.
    static const char specials[] = "\r\n, %\t";
    // The top eight bits pick a special byte in 96 of 256 cases, about three in eight.
    unsigned pick = state >> 24;
    text += pick < 96 ? specials[pick % 6] : static_cast<char>(state >> 16);
  }
  std::string token = quoted(text);
  EXPECT_TRUE(is_token(token));
  EXPECT_EQ(text, dequoted(token));
}

TEST(quoting, malformed_tokens) {
  struct {
    std::string token;
    std::string message;
    std::string decoded_before_fault;
  } cases[] = {
      {"%", "single % at end: \"%\"", ""},
      {"ab%", "single % at end: \"ab%\"", "ab"},
      {"%S%", "single % at end: \"%S%\"", " "},
      {"%A", "single char after %: \"%A\"", ""},
      {"a%Z", "single char after %: \"a%Z\"", "a"},
      {"%41%4", "single char after %: \"%41%4\"", "A"},
      {"%Zx", "invalid quoted string \"%Zx\" at 3", ""},
      {"%s1", "invalid quoted string \"%s1\" at 3", ""},
      {"%4g", "invalid quoted string \"%4g\" at 3", ""},
      {"ab%G0cd", "invalid quoted string \"ab%G0cd\" at 5", "ab"},
      {"x%%P", "invalid quoted string \"x%%P\" at 4", "x"},
      {"%%", "single char after %: \"%%\"", ""},
      // The token comes from a peer: its control bytes are shown escaped, never raw.
      {"a\n\x1b%", "single % at end: \"a\\x0A\\x1B%\"", "a\n\x1b"},
  };
  // "at N" is the offset just past the three bytes that start at the failing %, so "ab%G0cd" fails
  // at 5. out keeps what was decoded before the fault, not its stale text.
  for (const auto& c : cases) {
    std::string out = "stale";
    try {
      dequote_string(lstr_t(c.token.size(), c.token.data()), out);
      ADD_FAILURE() << c.token << " was accepted as \"" << out << "\"";
    } catch (quoted_format_exception_shell_t& e) {
      EXPECT_EQ(c.message, e.what());
      EXPECT_NE(nullptr, dynamic_cast<quoted_format_exception*>(e.exception())) << c.token;
      EXPECT_EQ(c.decoded_before_fault, out) << c.token;
    }
  }
}

TEST(quoting, message_shows_the_whole_token_only) {
  std::string buffer = "%Q!trailing bytes that are not part of the token";
  std::string out;
  try {
    // Only the three bytes passed in form the token, so the message stops there.
    dequote_string(lstr_t(3, buffer.data()), out);
    FAIL();
  } catch (quoted_format_exception_shell_t& e) {
    EXPECT_STREQ("invalid quoted string \"%Q!\" at 3", e.what());
  }
}
