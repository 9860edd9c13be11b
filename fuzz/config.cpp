// The configuration file: XML with the cache root and the listen elements, each with its server spec and forward
// client specs. The file is an anonymous memory file, so nothing is ever left on disk.

#include "proxy/config.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "kern/exception.h"

namespace {

class memory_file {
 public:
  memory_file() : fd_(memfd_create("velmod-fuzz-config", MFD_CLOEXEC)) {
    if (fd_ < 0) fuzz::fail("no memory file for the configuration");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~memory_file() { close(fd_); }
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;

  void replace(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0) fuzz::fail("cannot empty the configuration");
    for (std::size_t done = 0; done < size;) {
      const ssize_t put = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (put <= 0) fuzz::fail("cannot write the configuration");
      done += static_cast<std::size_t>(put);
    }
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static memory_file file;
  file.replace(data, size);
  boost::asio::io_context service;
  config_t config;
  try {
    config.reload(service, file.path());
  } catch (const d_exception_t_shell_t&) {
    if (!config.listens.empty() || !config.cache_root.empty())
      fuzz::fail("a refused configuration changed the old one");
    return 0;
  }
  if (config.listens.empty()) fuzz::fail("a configuration was taken without a listen element");
  for (const config_t::listen_t& listen : config.listens)
    if (listen.forwards.empty()) fuzz::fail("a listen element was taken without a forward address");
  return 0;
}
