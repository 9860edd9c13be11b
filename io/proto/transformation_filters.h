#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>

#include "io/request_queue.h"

namespace io {

// Encodes outgoing bytes. The input requests stay with the caller, which keeps them alive until the write that
// carries their encoded bytes has completed; an encoder may move a completion onto one of its output requests.
class outcoming_filter {
 public:
  virtual request_queue process(request_queue& in) = 0;
  // Whatever the encoder still holds, so that the peer can decode everything processed so far.
  virtual request_queue flush() = 0;
  virtual const char* name() const = 0;
  virtual ~outcoming_filter() = default;
};

// Decodes arriving bytes; an empty result means more input is needed.
class incoming_filter {
 public:
  // Takes every request of in and decodes until about output_limit bytes are out (0: no limit) or the input is
  // used up. What it has not decoded yet stays with the filter for the next call, which may bring no input.
  virtual request_queue process(request_queue&& in, std::size_t output_limit) = 0;
  // Input or output held back by the output limit.
  virtual bool holds_input() const = 0;
  // Input taken that has not decoded to its end yet: the input ending here cuts it short.
  virtual bool inside_unit() const { return holds_input(); }
  virtual const char* name() const = 0;
  virtual ~incoming_filter() = default;
};

typedef boost::shared_ptr<outcoming_filter> outcoming_filter_ptr;
typedef boost::shared_ptr<incoming_filter> incoming_filter_ptr;

}  // namespace io
