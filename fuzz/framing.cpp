// The framing parser on plain bytes: commands, bodies, body writers, refusals and pauses, however reads cut them.
// Input: one byte for the cutting, one for the options (bit 0 set: headers without sequence numbers), the stream.

#include <cstddef>
#include <cstdint>

#include "fuzz/framing_driver.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::input_reader input(data, size);
  const fuzz::cutting how = fuzz::cutting::from_byte(input.byte());
  const bool numbered = (input.byte() & 1) == 0;

  fuzz::framing_driver whole(numbered);
  whole.feed_cut(input.rest(), fuzz::cutting());
  fuzz::framing_driver cut(numbered);
  cut.feed_cut(input.rest(), how);
  fuzz::expect_same_framing(whole, cut);
  return 0;
}
