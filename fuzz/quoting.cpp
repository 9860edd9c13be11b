// %-dequoting of one parameter word, and the quoting that must undo it.

#include "kern/quoting.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "kern/exception.h"

namespace {

std::string dequoted(const std::string& word) {
  std::string out;
  dequote_string(lstr_t(word.size(), word.data()), out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  try {
    std::string decoded;
    dequote_string(lstr_t(size, text), decoded);
    if (dequoted(quoted(decoded)) != decoded) fuzz::fail("a decoded word quoted again decodes to other bytes");
  } catch (const quoted_format_exception_shell_t&) {
  }

  // Any bytes make one token that the peer reads back whole.
  const std::string word = quoted(text, size);
  for (char c : word)
    if (c < 0x21 || c > 0x7e) fuzz::fail("a quoted word holds a byte outside 0x21..0x7E");
  if (dequoted(word) != std::string(text, size)) fuzz::fail("a quoted word decodes to other bytes");
  return 0;
}
