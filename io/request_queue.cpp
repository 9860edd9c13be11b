#include "io/request_queue.h"

#include <cstring>
#include <limits>
#include <new>

#include "io/served_file.h"
#include "kern/exception.h"
#include "kern/failure_report.h"
#include "kern/logger.h"

namespace io {

// Runs on whichever thread drops the request: the I/O thread that completed its write, or the holder that lets
// an unsent queue go. A failing completion must not stop the rest of its queue from being released.
request_queue::request::~request() {
  if (callback_.empty()) return;
  try {
    callback_(sent_);
  }
  VELMOD_CATCH_AND_REPORT(log_level::error, "[Request] Request callback handler has failed")
}

boost::asio::const_buffer request_from_mapped_file::const_buffer() const {
  return {file_.const_data(), file_.size()};
}

boost::asio::mutable_buffer request_from_mapped_file::mutable_buffer() {
  return {file_.data(), file_.size()};
}

request_from_file::request_from_file(boost::shared_ptr<const served_file> file, std::uint64_t offset,
                                     std::uint64_t length, request_queue::callback_type callback)
    : request(std::move(callback)), file_(std::move(file)), offset_(offset), length_(length) {}

// Only the size: the bytes are read with read.
boost::asio::const_buffer request_from_file::const_buffer() const {
  return {nullptr, static_cast<std::size_t>(length_)};
}

bool request_from_file::read(std::uint64_t at, char* into, std::size_t count) const {
  if (at > length_ || count > length_ - at) THROW_BUG("read past the end of a file span");
  return file_->read(offset_ + at, into, count);
}

// The file is read-only: nobody may write through a request.
boost::asio::mutable_buffer request_from_file::mutable_buffer() {
  THROW_BUG("mutable buffer not available for file request");
}

int request_from_file::descriptor() const {
  return file_->descriptor();
}

boost::asio::const_buffer request_from_const_data::const_buffer() const {
  return {data_, size_};
}

// Constant bytes belong to someone else (often a string literal): nobody may write through a request.
boost::asio::mutable_buffer request_from_const_data::mutable_buffer() {
  THROW_BUG("mutable buffer not available for constant request");
}

request_from_cloned_data::request_from_cloned_data(const void* data, std::uint64_t size,
                                                   request_queue::callback_type callback)
    : request(std::move(callback)), size_(size) {
  if (data != nullptr && size != 0) std::memcpy(bytes(), data, size);
}

boost::asio::const_buffer request_from_cloned_data::const_buffer() const {
  return {bytes(), size_};
}

boost::asio::mutable_buffer request_from_cloned_data::mutable_buffer() {
  return {bytes(), size_};
}

void request_from_cloned_data::shrink(std::uint64_t size) {
  if (size > size_) THROW_BUG("cloned request cannot grow");
  size_ = size;
}

request_queue::request_queue(request_queue&& other) noexcept {
  take(other);
}

request_queue& request_queue::operator=(request_queue&& other) noexcept {
  if (&other != this) {
    clear();
    take(other);
  }
  return *this;
}

void request_queue::take(request_queue& other) noexcept {
  head_ = other.head_;
  tail_ = other.tail_;
  other.head_ = other.tail_ = nullptr;
}

void request_queue::append(request_queue&& other) noexcept {
  if (other.empty() || &other == this) return;
  if (empty())
    head_ = other.head_;
  else
    tail_->next_ = other.head_;
  tail_ = other.tail_;
  other.head_ = other.tail_ = nullptr;
}

void request_queue::prepend(request_queue&& other) noexcept {
  if (other.empty() || &other == this) return;
  if (empty())
    tail_ = other.tail_;
  else
    other.tail_->next_ = head_;
  head_ = other.head_;
  other.head_ = other.tail_ = nullptr;
}

request_queue request_queue::pop_front() noexcept {
  if (empty()) return request_queue();
  request* first = head_;
  head_ = first->next_;
  if (!head_) tail_ = nullptr;
  first->next_ = nullptr;
  return request_queue(first);
}

std::uint64_t request_queue::size() const {
  std::uint64_t total = 0;
  for (const request* r = head_; r; r = r->next_) total += r->const_buffer().size();
  return total;
}

void request_queue::clear() noexcept {
  // Unlinked first: a completion that touches this queue sees it empty, not half destroyed.
  request* r = head_;
  head_ = tail_ = nullptr;
  while (r) {
    request* next = r->next_;
    destroy(r);
    r = next;
  }
}

void request_queue::mark_sent() noexcept {
  for (request* r = head_; r; r = r->next_) r->mark_sent();
}

void request_queue::destroy(request* r) noexcept {
  void* block = dynamic_cast<void*>(r);
  r->~request();
  ::operator delete(block);
}

request_queue request_queue::from_const_data(const char* data, std::size_t size, callback_type callback) {
  return request_queue(new request_from_const_data(data, size, std::move(callback)));
}

request_queue request_queue::from_const_data(const char* text, callback_type callback) {
  return from_const_data(text, std::strlen(text), std::move(callback));
}

request_queue request_queue::from_cloned_data(const void* data, std::size_t size, callback_type callback) {
  if (data == nullptr && size != 0) THROW_BUG("cloned request needs its bytes");
  return cloned(data, size, std::move(callback));
}

request_queue request_queue::from_cloned_data(const char* text, callback_type callback) {
  return from_cloned_data(text, std::strlen(text), std::move(callback));
}

request_queue request_queue::uninitialised(std::size_t capacity, callback_type callback) {
  return cloned(nullptr, capacity, std::move(callback));
}

request_queue request_queue::cloned(const void* data, std::size_t size, callback_type callback) {
  // One block for the request and its bytes, whatever the size: a chunk costs one allocation. The header counts
  // against the size too, or a size near the top would wrap round to a small block and the copy overrun it.
  constexpr std::size_t header = sizeof(request_from_cloned_data);
  if (size > std::numeric_limits<std::size_t>::max() - header) throw std::bad_array_new_length();
  void* block = ::operator new(header + size);
  try {
    return request_queue(new (block) request_from_cloned_data(data, size, std::move(callback)));
  } catch (...) {
    ::operator delete(block);
    throw;
  }
}

request_queue request_queue::from_vector(std::vector<char>&& bytes, callback_type callback) {
  return request_queue(new request_from_vector(std::move(bytes), std::move(callback)));
}

request_queue request_queue::from_mapped_file(const boost::iostreams::mapped_file& file, callback_type callback) {
  return request_queue(new request_from_mapped_file(file, std::move(callback)));
}

request_queue request_queue::from_mapped_file(const boost::shared_ptr<boost::iostreams::mapped_file>& file,
                                              callback_type callback) {
  if (!file) THROW_BUG("mapped file for request cannot be empty");
  return from_mapped_file(*file, std::move(callback));
}

request_queue request_queue::from_file(const boost::shared_ptr<const served_file>& file, callback_type callback) {
  if (!file) THROW_BUG("file for request cannot be empty");
  return from_file(file, 0, file->size(), std::move(callback));
}

request_queue request_queue::from_file(const boost::shared_ptr<const served_file>& file, std::uint64_t offset,
                                       std::uint64_t length, callback_type callback) {
  // Checked before the request exists, so a refused span runs no completion.
  if (!file || offset > file->size() || length > file->size() - offset)
    THROW_BUG("file span %llu+%llu lies outside its file", static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(length));
  return request_queue(new request_from_file(file, offset, length, std::move(callback)));
}

}  // namespace io
