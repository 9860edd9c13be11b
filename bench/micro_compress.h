#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// One way of deflating the sample: the best time of its repeats and the bytes it produced.
struct deflate_figures {
  double seconds = 0;
  std::uint64_t output = 0;
};

struct compression_figures {
  std::uint64_t input = 0;
  // zlib's own deflate over the whole sample: level default, method 8, window 15, memLevel 8, one finish.
  deflate_figures plain;
  // The layers' deflate filter over the whole sample, then one flush.
  deflate_figures filter;
  // The filter on a link's output path: pieces of the write chunk size, a sync flush behind every write batch.
  deflate_figures output_path;
};

// Deflates size bytes of a generated sample each way on the calling thread, best of repeats.
compression_figures measure_compression(std::size_t size, unsigned repeats);

}  // namespace bench
