#pragma once

#include <zlib.h>

#include <boost/noncopyable.hpp>

#include "io/request_queue.h"
#include "io/transformation_layer.h"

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

// Decompresses one direction of a link; the peer's stream never ends while the link lives.
class zlib_inflate_filter : public transformation_layer::incoming_filter, boost::noncopyable {
 public:
  static constexpr unsigned output_area_size = 4096;

  // Throws transformation_layer::internal_error when zlib refuses the stream.
  zlib_inflate_filter();
  ~zlib_inflate_filter() override;

  // Throws transformation_layer::incoming_filter_error for input that is no part of a valid zlib stream.
  request_queue process(request_queue& in) override;
  const char* name() const override { return "ZLIB inflation filter"; }

 private:
  void drain(request_queue& out);

  z_stream stream_;
  bool ended_ = false;
};

}  // namespace io
