/*
 * Checks log_escaped against a table of byte classes, then over all 256 byte values. Bytes below
 * 0x20 and 0x7F become \xNN with upper-case hex, and a backslash is doubled. Printable ASCII and
 * bytes from 0x80 up pass through unchanged.
 */
#include "kern/log_escape.h"

#include <gtest/gtest.h>

#include <string>

TEST(log_escape, each_byte_class) {
  struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"", ""},
      {"plain list-name_1.txt", "plain list-name_1.txt"},
      {std::string("\0", 1), "\\x00"},
      {"\x01\t\n\r\x1b\x1f", "\\x01\\x09\\x0A\\x0D\\x1B\\x1F"},
      {"\x07", "\\x07"},
      {"\x7f", "\\x7F"},
      {"\\", "\\\\"},
      // A text that looks escaped already stays apart from the byte it imitates.
      {"\\x0A", "\\\\x0A"},
      {" ~", " ~"},
      {"\x80\xff\xc3\xa9", "\x80\xff\xc3\xa9"},
      {std::string("X\0Y p", 5), "X\\x00Y p"},
      {"HELLO x\n20261213.000000.00 ERR [1 1] noname Service failed",
       "HELLO x\\x0A20261213.000000.00 ERR [1 1] noname Service failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.logged, log_escaped(c.text)) << c.logged;
    // The pointer-and-length form must agree with the string form, including on embedded zero
    // bytes, which only a length can carry.
    EXPECT_EQ(c.logged, log_escaped(c.text.data(), c.text.size())) << c.logged;
  }
}

TEST(log_escape, no_control_byte_survives) {
  std::string every;
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  const std::string logged = log_escaped(every);
  for (const char c : logged) {
    const unsigned char byte = static_cast<unsigned char>(c);
    EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << static_cast<int>(byte);
  }
  // 33 bytes take four characters, the backslash two, the other 222 one each.
  EXPECT_EQ(33u * 4 + 2 + 222, logged.size());
}
