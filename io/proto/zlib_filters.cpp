#include "io/proto/zlib_filters.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "kern/text.h"
#include "kern/trace_frame.h"

namespace io {

namespace {

// The version text zlib's own initialisation macros pass; zlib accepts any release of the same major version.
const char zlib_version_text[] = "1.2.3";

// zlib counts input in 32-bit words while a mapped file may be larger; it is fed in slices of this size at most.
constexpr std::size_t max_input_slice = std::numeric_limits<uInt>::max();

const char* zlib_failure_text(const z_stream& stream, int code) {
  return stream.msg ? stream.msg : zError(code);
}

}  // namespace

zlib_deflate_filter::zlib_deflate_filter() {
  std::memset(&stream_, 0, sizeof stream_);
  int code = deflateInit2_(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY, zlib_version_text,
                           static_cast<int>(sizeof stream_));
  if (code == Z_MEM_ERROR) throw std::bad_alloc();
  if (code != Z_OK)
    throw transformation_layer::internal_error(
        string_printf("cannot initialize ZLIB deflation because of %s", zlib_failure_text(stream_, code)));
}

zlib_deflate_filter::~zlib_deflate_filter() {
  deflateEnd(&stream_);
}

request_queue zlib_deflate_filter::process(request_queue& in) {
  TRACE_FRAME();
  request_queue out;
  for (request_queue::request* r = in.head(); r; r = r->next()) {
    boost::asio::const_buffer bytes = r->const_buffer();
    const Bytef* data = static_cast<const Bytef*>(bytes.data());
    std::size_t left = bytes.size();
    // A request with a completion ends a command whose sender waits for it: the peer must be able to decode the
    // command from the bytes up to this one.
    const int mode = r->has_callback() ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    bool produced = false;
    do {
      std::size_t slice = std::min(left, max_input_slice);
      stream_.next_in = const_cast<Bytef*>(data);
      stream_.avail_in = static_cast<uInt>(slice);
      data += slice;
      left -= slice;
      produced |= drain(left == 0 ? mode : Z_NO_FLUSH, out);
    } while (left != 0);
    // Without new output the flush had nothing to add: the input request keeps its completion, which then runs
    // when it is released after the write that carried the earlier bytes.
    if (mode == Z_SYNC_FLUSH && produced) r->move_callback_to(*out.tail());
  }
  return out;
}

request_queue zlib_deflate_filter::flush() {
  TRACE_FRAME();
  request_queue out;
  stream_.next_in = Z_NULL;
  stream_.avail_in = 0;
  drain(Z_SYNC_FLUSH, out);
  return out;
}

bool zlib_deflate_filter::drain(int flush_mode, request_queue& out) {
  bool produced = false;
  Bytef area[output_area_size];
  do {
    stream_.next_out = area;
    stream_.avail_out = sizeof area;
    int code = deflate(&stream_, flush_mode);
    // Z_BUF_ERROR only says that there was nothing to do, as after a flush with nothing new.
    if (code != Z_OK && code != Z_BUF_ERROR)
      throw transformation_layer::internal_error(
          string_printf("cannot deflate outgoing data because of %s", zlib_failure_text(stream_, code)));
    std::size_t produced_size = sizeof area - stream_.avail_out;
    if (produced_size != 0) {
      out.append(request_queue::from_cloned_data(area, produced_size, request_queue::callback_type()));
      produced = true;
    }
  } while (stream_.avail_out == 0);
  return produced;
}

zlib_inflate_filter::zlib_inflate_filter() {
  std::memset(&stream_, 0, sizeof stream_);
  int code = inflateInit_(&stream_, zlib_version_text, static_cast<int>(sizeof stream_));
  if (code == Z_MEM_ERROR) throw std::bad_alloc();
  if (code != Z_OK)
    throw transformation_layer::internal_error(
        string_printf("cannot initialize ZLIB inflation because of %s", zlib_failure_text(stream_, code)));
}

zlib_inflate_filter::~zlib_inflate_filter() {
  inflateEnd(&stream_);
}

request_queue zlib_inflate_filter::process(request_queue&& in, std::size_t output_limit) {
  TRACE_FRAME();
  held_.append(std::move(in));
  const std::size_t limit = output_limit == 0 ? std::numeric_limits<std::size_t>::max() : output_limit;
  request_queue out;
  std::size_t produced = 0;
  while (produced < limit) {
    if (held_.empty()) {
      if (!output_pending_ || ended_) break;
      stream_.next_in = Z_NULL;
      stream_.avail_in = 0;
      produced += drain(out, limit - produced);
      continue;
    }
    const boost::asio::const_buffer bytes = held_.head()->const_buffer();
    const std::size_t left = bytes.size() - held_offset_;
    if (left == 0) {
      held_.pop_front();
      held_offset_ = 0;
      continue;
    }
    // Bytes behind a finished stream would be misread as plain text, so they end the link.
    if (ended_)
      throw transformation_layer::incoming_filter_error(
          "cannot inflate incoming data because of data after the end of the compressed stream");
    const std::size_t slice = std::min(left, max_input_slice);
    stream_.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(bytes.data()) + held_offset_);
    stream_.avail_in = static_cast<uInt>(slice);
    const std::size_t before = produced;
    produced += drain(out, limit - produced);
    const std::size_t used = slice - stream_.avail_in;
    held_offset_ += used;
    // zlib took nothing and gave nothing: waiting for more input is all there is to do.
    if (used == 0 && produced == before) break;
  }
  return out;
}

std::size_t zlib_inflate_filter::drain(request_queue& out, std::size_t budget) {
  Bytef area[output_area_size];
  std::size_t produced = 0;
  do {
    stream_.next_out = area;
    stream_.avail_out = sizeof area;
    const int code = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t produced_size = sizeof area - stream_.avail_out;
    if (produced_size != 0)
      out.append(request_queue::from_cloned_data(area, produced_size, request_queue::callback_type()));
    produced += produced_size;
    output_pending_ = stream_.avail_out == 0;
    // zlib marks a stop at a block's end (and after the stream's header) with 128.
    inside_block_ = (stream_.data_type & 128) == 0;
    if (code == Z_STREAM_END) {
      // zlib leaves the block-end mark clear once its checksum is read, yet nothing of the stream is left to come.
      ended_ = true;
      inside_block_ = false;
      output_pending_ = false;
      if (stream_.avail_in != 0)
        throw transformation_layer::incoming_filter_error(
            "cannot inflate incoming data because of data after the end of the compressed stream");
      return produced;
    }
    // Z_BUF_ERROR: no progress possible until more input arrives.
    if (code == Z_BUF_ERROR) output_pending_ = false;
    if (code != Z_OK && code != Z_BUF_ERROR)
      throw transformation_layer::incoming_filter_error(
          string_printf("cannot inflate incoming data because of %s", zlib_failure_text(stream_, code)));
  } while (stream_.avail_out == 0 && produced < budget);
  return produced;
}

}  // namespace io
