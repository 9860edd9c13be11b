/*
 * Supplies what the cache bench shares: a scratch directory under a unique name that is removed on
 * destruction, seeded sample contents with their MD5 hex text, whole-file writes that throw, and
 * signals that only mark the run stopped.
 */
#include "bench/cache_files.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "kern/md5.h"

namespace bench {

namespace {

// Set only by the handler; zero means no stop was asked for, otherwise it holds the signal number
// for the message.
volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int number) {
  stop_signal = number;
}

}  // namespace

scratch_dir::scratch_dir(const boost::filesystem::path& parent)
    : path_(parent / boost::filesystem::unique_path("velmod-cache-bench-%%%%-%%%%-%%%%")) {
  boost::filesystem::create_directories(path_);
}

scratch_dir::~scratch_dir() {
  boost::system::error_code ignored;
  // Errors are ignored so that a destructor that runs during unwinding after a stop never throws.
  boost::filesystem::remove_all(path_, ignored);
}

void stop_on_signals() {
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) std::signal(number, on_stop_signal);
}

void throw_if_stopped() {
  if (stop_signal != 0) throw std::runtime_error(std::string("stopped by ") + strsignal(stop_signal));
}

std::string sample_bytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  // The seed is mixed into a nonzero xorshift state, so each seed yields its own byte stream.
  std::uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t i = 0; i < size; i += sizeof state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The last step copies only the remainder: for size 10, i=0 copies 8 bytes and i=8 copies 2.
    std::memcpy(&bytes[i], &state, std::min(sizeof state, size - i));
  }
  return bytes;
}

std::string md5_text(const std::string& contents) {
  md5_t hasher;
  hasher.update(lstr_t(contents.size(), contents.data()));
  hasher.finish();
  return hasher.hex_digest();
}

void write_file(const boost::filesystem::path& file, const std::string& contents) {
  boost::filesystem::create_directories(file.parent_path());
  std::ofstream out(file.string(), std::ios::binary);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closing before the check lets a failed flush on close also reach the throw.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace bench
