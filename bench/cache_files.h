#pragma once

// What the cache bench's measurements share: a scratch directory that goes with the program, file contents with
// their MD5 texts, and a stop on signals that still lets the scratch directory go.

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// A fresh directory below parent, deleted with everything in it when this goes.
class scratch_dir : boost::noncopyable {
 public:
  explicit scratch_dir(const boost::filesystem::path& parent);
  ~scratch_dir();

  const boost::filesystem::path& path() const { return path_; }

 private:
  boost::filesystem::path path_;
};

// SIGINT, SIGTERM and SIGHUP only mark the run stopped: the long loops call throw_if_stopped, so the program
// unwinds and its scratch directory goes with it.
void stop_on_signals();
void throw_if_stopped();

// size bytes, different for every seed.
std::string sample_bytes(std::size_t size, std::uint64_t seed);
std::string md5_text(const std::string& contents);
// Writes the whole file, creating its directory; throws on any failure.
void write_file(const boost::filesystem::path& file, const std::string& contents);

}  // namespace bench
