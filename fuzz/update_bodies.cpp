// The two update bodies the proxy reads itself: the server's file list and the agent's request.

#include <boost/lexical_cast.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/support.h"
#include "io/proto/text_protocol_error.h"
#include "proxy/snf_update_reader.h"
#include "proxy/update_request_reader.h"

// Both readers get every input. Only the parse errors caught below count as refusals; fuzz::fail
// or any other exception ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::vector<char> body(text, text + size);
  try {
    const srv_side::snf_update_body_t list = srv_side::read_snf_update_body(body);
    if (list.files.size() > srv_side::max_listed_files) fuzz::fail("a list holds more files than allowed");
    // The reader may trim body by one byte at most: with size 10, a body of 9 passes and a body of
    // 8 fails.
    if (body.size() + 1 < size) fuzz::fail("the relayed body lost more than its final line feed");
  } catch (const boost::bad_lexical_cast&) {
  } catch (const io::proto::text_protocol_error_shell_t&) {
  }
  try {
    // This is a fresh copy, since the first reader may have trimmed body.
    const cln_side::update_request_body_t request =
        cln_side::read_update_request_body(std::vector<char>(text, text + size));
    if (request.mask.size() > size) fuzz::fail("a mask longer than its body");
  } catch (const boost::bad_lexical_cast&) {
  }
  return 0;
}
