/*
 * Checks the text helpers behind address parsing: field cutting, blank trimming, strict decimal
 * parsing, two-digit hex reading and bracketed IPv6 splitting, each with its empty and malformed
 * edge cases.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <cstdint>
#include <string_view>

#include "io/detail/decimal.h"
#include "io/detail/ip_address.h"
#include "io/detail/ipx_address.h"
#include "io/detail/spec_parse_error.h"
#include "io/detail/text_fields.h"

using io::detail::parse_decimal;
using io::detail::text_field;

TEST(address_parts, fields_are_cut_at_every_separator) {
  EXPECT_EQ("a", text_field("a:b:c", ':', 0));
  EXPECT_EQ("c", text_field("a:b:c", ':', 2));
  // An index past the last field gives empty text, not an error.
  EXPECT_EQ("", text_field("a:b:c", ':', 3));
  EXPECT_EQ("", text_field("a::c", ':', 1));
  EXPECT_EQ("", text_field("", ':', 0));
  EXPECT_EQ("", text_field(":", ':', 1));
  EXPECT_EQ("x", io::detail::trim_blanks("  x "));
  // Only blanks are trimmed: the leading tab stays.
  EXPECT_EQ("\tx", io::detail::trim_blanks("\tx "));
  EXPECT_EQ("", io::detail::trim_blanks("   "));
}

TEST(address_parts, decimal_fields_take_digits_within_their_type_only) {
  EXPECT_EQ(0u, parse_decimal<std::uint16_t>("0"));
  EXPECT_EQ(65535u, parse_decimal<std::uint16_t>("65535"));
  EXPECT_EQ(80u, parse_decimal<std::uint16_t>("00080"));
  EXPECT_EQ(4294967295u, parse_decimal<std::uint32_t>("4294967295"));
  // Leading zeros pass, but signs, blanks, hex prefixes and anything past the type's maximum
  // throw; 65536 is one past uint16_t.
  for (std::string_view bad : {"", "65536", "-1", "+1", " 1", "1 ", "1x", "0x10", "99999999999"}) {
    EXPECT_THROW(parse_decimal<std::uint16_t>(bad), boost::bad_lexical_cast) << bad;
  }
  EXPECT_THROW(parse_decimal<std::uint32_t>("4294967296"), boost::bad_lexical_cast);
}

TEST(address_parts, hex_byte_reads_two_digits_and_moves_past_them) {
  std::string_view range = "aF07";
  EXPECT_EQ(0xAF, io::detail::ipx::parse_hex_byte(range));
  EXPECT_EQ("07", range);
  EXPECT_EQ(0x07, io::detail::ipx::parse_hex_byte(range));
  EXPECT_TRUE(range.empty());
  // A failed read leaves range untouched; "f" alone fails because two digits are needed.
  for (std::string_view bad : {" f", "+f", "-1", "0x", "g0", "f"}) {
    std::string_view copy = bad;
    EXPECT_THROW(io::detail::ipx::parse_hex_byte(copy), io::spec_parse_error_shell_t) << bad;
    EXPECT_EQ(bad, copy);
  }
}

TEST(address_parts, split_ipv6_takes_the_host_inside_the_brackets) {
  std::string_view host, port;
  io::detail::ip::split_ipv6("[::1]:80:90", host, port);
  EXPECT_EQ("::1", host);
  // Everything after "]:" is the port text, colons included; it is not parsed here.
  EXPECT_EQ("80:90", port);
  io::detail::ip::split_ipv6("[]", host, port);
  EXPECT_EQ("", host);
  EXPECT_EQ("", port);
}
