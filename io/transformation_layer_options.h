#pragma once

#include <cstddef>

#include "io/discovery/discovery_layer_options.h"

namespace io {

// The transformation level of a layer stack's options.
struct transformation_layer_options : discovery_layer_options {
  // The largest piece of outgoing data taken into one write batch, and the size that closes a batch; 0: no limit.
  std::size_t write_chunk_size = 8192;
};

}  // namespace io
