/*
 * Deflates one generated sample in three ways and times each. The first calls zlib directly. The
 * second uses the layers' deflate filter. The third puts that filter behind an output_batcher
 * whose owner takes each batch at once. measure_compression interleaves the repeats, keeping for
 * each way its shortest time and its output size.
 */
#include "bench/micro_compress.h"

#include <zlib.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support.h"
#include "io/proto/output_batcher.h"
#include "io/proto/text_protocol_layer_options.h"
#include "io/proto/zlib_filters.h"

namespace bench {

namespace {

// Records of names, sizes and digests with some random bytes between them: compressible, but not trivially.
std::string sample(std::size_t size) {
  static const char* const words[] = {"update", "bases", "index", "module", "engine", "patch", "kernel", "filter"};
  std::string text;
  text.reserve(size + 256);
  // The fixed seed makes every run deflate the same bytes, so output sizes can be compared between
  // runs.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  char line[160];
  while (text.size() < size) {
    const std::uint32_t r = next();
    std::snprintf(line, sizeof line, "%s/%s-%u.bin size=%u md5=%08x%08x%08x%08x ", words[r % 8], words[(r >> 3) % 8],
                  r % 1000, next() % 10000000, next(), next(), next(), next());
    text += line;
    // Between 0 and 23 random bytes, which may include '\n' or NUL.
    for (std::uint32_t n = next() % 24; n != 0; --n) text += static_cast<char>(next());
    text += '\n';
  }
  // Cuts the last record short, so the sample is exactly size bytes.
  text.resize(size);
  return text;
}

std::uint64_t deflate_plain(const std::string& input) {
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  std::vector<Bytef> area(65536);
  std::uint64_t output = 0;
  int code = Z_OK;
  // Z_FINISH returns Z_OK while output is still pending. Each round drains up to 64 KiB into the
  // reused area and counts it, until Z_STREAM_END.
  do {
    stream.next_out = area.data();
    stream.avail_out = static_cast<uInt>(area.size());
    code = deflate(&stream, Z_FINISH);
    output += area.size() - stream.avail_out;
  } while (code == Z_OK);
  deflateEnd(&stream);
  if (code != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return output;
}

io::request_queue constant(const std::string& input) {
  return io::request_queue::from_const_data(input.data(), input.size(), io::request_queue::callback_type());
}

std::uint64_t deflate_filter(const std::string& input) {
  io::zlib_deflate_filter filter;
  io::request_queue in = constant(input);
  const std::uint64_t output = filter.process(in).size();
  // process gives the output for the whole input; flush gives what the filter still holds back.
  return output + filter.flush().size();
}

// Every batch is "written" at once, as on a link whose socket always takes everything.
struct counting_owner : io::output_batcher::owner_iface {
  std::uint64_t output = 0;
  std::uint64_t ticket = 0;
  bool written = false;

  void write_batch(io::request_queue&& batch, std::uint64_t batch_ticket) override {
    output += batch.size();
    batch.clear();
    ticket = batch_ticket;
    written = true;
  }
  void on_filter_joined(const io::output_batcher::filter_ptr&) override {}
  void on_backlog(bool) override {}
};

std::uint64_t deflate_output_path(const std::string& input) {
  counting_owner owner;
  io::output_batcher::limits limits;
  // The pieces match a link's default write chunk size, so the sync flushes come as often as on a
  // real link.
  limits.chunk_size = io::proto::text_protocol_layer_options().write_chunk_size;
  io::output_batcher batcher(limits, owner);
  batcher.enqueue_filter(boost::make_shared<io::zlib_deflate_filter>());
  batcher.send(constant(input));
  // Completed from here, not from the writer, so the batches follow one another without recursion.
  while (owner.written) {
    owner.written = false;
    batcher.write_done(owner.ticket, true);
  }
  return owner.output;
}

void keep_best(deflate_figures& figures, const std::function<std::uint64_t()>& run) {
  const auto from = std::chrono::steady_clock::now();
  const std::uint64_t output = run();
  const double seconds = seconds_between(from, std::chrono::steady_clock::now());
  // A zero means no time has been recorded yet; after that, only a shorter run replaces the time.
  if (figures.seconds == 0 || seconds < figures.seconds) figures.seconds = seconds;
  // The input never changes, so every repeat gives the same size and the last one is kept.
  figures.output = output;
}

}  // namespace

compression_figures measure_compression(std::size_t size, unsigned repeats) {
  const std::string input = sample(size);
  compression_figures figures;
  figures.input = input.size();
  // Interleaved, so a noisy moment of the machine hits every way alike.
  for (unsigned i = 0; i < repeats; ++i) {
    keep_best(figures.plain, [&] { return deflate_plain(input); });
    keep_best(figures.filter, [&] { return deflate_filter(input); });
    keep_best(figures.output_path, [&] { return deflate_output_path(input); });
  }
  return figures;
}

}  // namespace bench
