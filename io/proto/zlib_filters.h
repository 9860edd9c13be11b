#pragma once

#include <zlib.h>

#include <boost/noncopyable.hpp>

#include "io/proto/transformation_layer.h"
#include "io/request_queue.h"

namespace io {

// Compresses one direction of a link into one endless zlib stream: the history runs on across commands, and every
// command whose sender waits for its completion leaves the compressor whole (sync flush).
class zlib_deflate_filter : public transformation_layer::outcoming_filter, boost::noncopyable {
 public:
  // Output areas are this size; each produced area becomes one request.
  static constexpr unsigned output_area_size = 8192;

  // Throws transformation_layer::internal_error when zlib refuses the stream.
  zlib_deflate_filter();
  ~zlib_deflate_filter() override;

  request_queue process(request_queue& in) override;
  request_queue flush() override;
  const char* name() const override { return "ZLIB deflation filter"; }

 private:
  // Compresses what the stream holds as input, appending the output; true when it produced any bytes.
  bool drain(int flush_mode, request_queue& out);

  z_stream stream_;
};

// Decompresses one direction of a link. A peer may finish its stream (Z_FINISH) before it ends the link; any byte
// behind that end is an error, since nothing could tell compressed bytes from plain ones there. Input that the output
// limit leaves undecoded is held, request and all, until the next call.
class zlib_inflate_filter : public transformation_layer::incoming_filter, boost::noncopyable {
 public:
  static constexpr unsigned output_area_size = 16384;

  // Throws transformation_layer::internal_error when zlib refuses the stream.
  zlib_inflate_filter();
  ~zlib_inflate_filter() override;

  // Throws transformation_layer::incoming_filter_error for input that is no part of a valid zlib stream.
  request_queue process(request_queue&& in, std::size_t output_limit) override;
  bool holds_input() const override { return !held_.empty() || output_pending_; }
  // Inside a block, a header or the closing checksum: the peer's stream stops between the flushes its commands end
  // with, or behind its finished end.
  bool inside_unit() const override { return holds_input() || inside_block_; }
  const char* name() const override { return "ZLIB inflation filter"; }

 private:
  // Inflates what the stream holds as input until it is used up or budget bytes are out; returns the bytes out.
  std::size_t drain(request_queue& out, std::size_t budget);

  z_stream stream_;
  bool ended_ = false;
  // Input not yet decoded, and how far into its first request decoding has got.
  request_queue held_;
  std::size_t held_offset_ = 0;
  // The last inflate filled its output area: zlib may hold more output even without new input.
  bool output_pending_ = false;
  // The last inflate stopped short of a block's end, or of the checksum behind the last block.
  bool inside_block_ = false;
};

}  // namespace io
