#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>

#include "io/discovery/discovery_layer_options.h"

namespace io {

// The transformation level of a layer stack's options.
struct transformation_layer_options : discovery_layer_options {
  // The largest piece of outgoing data taken into one write batch, and the size that closes a batch; 0: no limit.
  std::size_t write_chunk_size = 8192;
  // Bytes after which a write without an outgoing filter takes no further request; 0: no limit.
  std::size_t write_gather_limit = 1024 * 1024;
  // Output waiting on the link at which the layer tells that it backs up (it tells again below half); 0: never.
  std::uint64_t output_high_water_mark = 2 * 1024 * 1024;
  // Decoded bytes handed up at a time from one arriving chunk; 0: no limit.
  std::size_t decode_step = 64 * 1024;
  // Time for which output may wait on the link without a byte of it written before the link is dropped, as a peer
  // that reads nothing would otherwise hold it, and what it holds, for ever; +infinity: never.
  boost::posix_time::time_duration output_stall_time = boost::posix_time::seconds(60);
};

}  // namespace io
