#pragma once

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <exception>
#include <string>

#include "io/proto/params_range.h"
#include "io/proto/relay_stream.h"

class proxy_connection_t;

// What a handler that relays its command keeps from the header to the end: the body's stream to the other link, and
// a failed check of the header, rethrown at the command's end (where the check was made before the body streamed),
// in which case the command was not streamed and is not relayed, and its body was dropped as it came.
struct relayed_t {
  boost::shared_ptr<io::proto::relay_stream_t> stream;
  std::exception_ptr refused;

  // From the header: check runs first, and only a command that passes it streams on; a refused one's body is
  // dropped from link.
  template <typename Link, typename Check, typename Stream>
  void check_then_stream(Link& link, Check&& check, Stream&& stream) {
    try {
      check();
    } catch (...) {
      refused = std::current_exception();
      link.discard_body();
      return;
    }
    stream();
  }

  void rethrow_refusal() const {
    if (refused) std::rethrow_exception(refused);
  }
};

// From the header of a command relayed from one link of owner's pair to the other: its body streams there as it
// arrives. Empty when it has no body, when the body is longer than a relayed body may be (the parser then refuses
// it, as it refuses such a body collected in memory), or when the pair is gone.
boost::shared_ptr<io::proto::relay_stream_t> stream_body(const boost::shared_ptr<proxy_connection_t>& owner,
                                                         bool to_agent, const std::string& name,
                                                         const boost::optional<std::uint64_t>& body_size,
                                                         const io::proto::params_range& params);
