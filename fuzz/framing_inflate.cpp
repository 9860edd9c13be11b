// The framing parser behind the inflate filter, as a compressed link delivers its bytes: the filter decodes a
// bounded step at a time and holds the rest back, the parser takes what comes up.
// Input: one byte for the cutting, one for the decode step, one for the options (bit 0 set: headers without
// sequence numbers; bit 1 set: the rest is plain text that is compressed here first, with a sync flush per piece,
// so that the fuzzer's commands reach the parser; bit 2 set instead: the stream starts plain and switches to
// compressed after the first command that pauses the parser, as a link does when compression is agreed), then the
// stream.

#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/framing_driver.h"
#include "fuzz/support.h"
#include "io/proto/incoming_chain.h"
#include "io/proto/zlib_filters.h"

namespace {

enum class ending { whole, framing_failed, filter_failed };

std::size_t decode_step_from(std::uint8_t byte) {
  static const std::size_t steps[] = {0, 1, 7, 64, 1000, 16384, 64 * 1024};
  return steps[byte % (sizeof steps / sizeof steps[0])];
}

std::string text_of(const io::request_queue& queue) {
  std::string text;
  for (const boost::asio::const_buffer bytes : queue) text.append(static_cast<const char*>(bytes.data()), bytes.size());
  return text;
}

// The sender's side: every piece ends a command its sender waits for, so each one is flushed whole.
std::string deflated(std::string_view plain, std::size_t piece_size) {
  const std::size_t piece = piece_size == 0 ? plain.size() : piece_size;
  io::request_queue in;
  for (std::size_t at = 0; at < plain.size(); at += piece)
    in.append(io::request_queue::from_cloned_data(plain.data() + at, std::min(piece, plain.size() - at), [](bool) {}));
  io::zlib_deflate_filter filter;
  io::request_queue out = filter.process(in);
  out.append(filter.flush());
  return text_of(out);
}

// What the transformation layer does with each read: decode through the chain and hand the bytes up; bytes the
// parser hands back after a decoder joined go through the new decoder; then go on with what the decoders still hold
// until they need more input. With switching, the stream starts plain and the inflate filter joins after the first
// command that pauses the parser.
ending run(std::string_view stream, const fuzz::cutting& how, std::size_t decode_step, bool switching,
           fuzz::framing_driver& driver) {
  io::incoming_chain chain(decode_step);
  if (switching) {
    driver.road_changes = [&chain] {
      if (chain.size() != 0) return false;
      chain.add(boost::make_shared<io::zlib_inflate_filter>());
      return true;
    };
  } else {
    chain.add(boost::make_shared<io::zlib_inflate_filter>());
  }
  try {
    while (!stream.empty()) {
      io::request_queue data = fuzz::next_read(stream, how);
      std::size_t through = 0;
      bool decoded = chain.decode(data, through);
      for (;;) {
        while (decoded) {
          if (!driver.feed(data)) return ending::framing_failed;
          if (data.empty()) break;
          decoded = chain.decode_joined(data, through);
          if (!decoded) data.clear();
        }
        if (!chain.holds_input()) break;
        decoded = chain.decode(data, through);
        if (!decoded) break;
      }
    }
  } catch (const io::transformation_layer::incoming_filter_error&) {
    return ending::filter_failed;
  }
  return ending::whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::input_reader input(data, size);
  const fuzz::cutting how = fuzz::cutting::from_byte(input.byte());
  const std::size_t decode_step = decode_step_from(input.byte());
  const std::uint8_t options = input.byte();
  const bool numbered = (options & 1) == 0;
  const bool switching = (options & 4) != 0;
  const bool compressed_here = !switching && (options & 2) != 0;
  const std::string stream = compressed_here ? deflated(input.rest(), how.piece_size) : std::string(input.rest());

  fuzz::framing_driver whole(numbered);
  const ending whole_end = run(stream, fuzz::cutting(), 0, switching, whole);
  fuzz::framing_driver cut(numbered);
  const ending cut_end = run(stream, how, decode_step, switching, cut);
  if (compressed_here) {
    if (whole_end == ending::filter_failed || cut_end == ending::filter_failed)
      fuzz::fail("a stream compressed by the deflate filter fails to decode");
    fuzz::framing_driver plain(numbered);
    plain.feed_cut(input.rest(), fuzz::cutting());
    fuzz::expect_same_framing(plain, whole);
  }
  // A filter failure drops the output of its own call, so a framing failure may come first on one of the two roads.
  if (whole_end == ending::filter_failed || cut_end == ending::filter_failed) {
    if (whole_end == ending::whole || cut_end == ending::whole)
      fuzz::fail("the same compressed bytes fail to decode only when cut differently");
    return 0;
  }
  fuzz::expect_same_framing(whole, cut);
  return 0;
}
