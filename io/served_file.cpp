#include "io/served_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <boost/system/system_error.hpp>
#include <cerrno>

namespace io {

namespace {

[[noreturn]] void fail(const char* what) {
  throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()), what);
}

}  // namespace

served_file::served_file(const std::string& path)
    : descriptor_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
  if (!descriptor_.valid()) fail("open");
  struct stat status {};
  if (::fstat(descriptor_.get(), &status) != 0) fail("fstat");
  size_ = static_cast<std::size_t>(status.st_size);
  if (size_ == 0) return;
  // Mapped from the descriptor itself, so the bytes and the descriptor are one inode whatever the name points to.
  void* const mapped = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, descriptor_.get(), 0);
  if (mapped == MAP_FAILED) fail("mmap");
  data_ = static_cast<const char*>(mapped);
}

served_file::~served_file() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace io
