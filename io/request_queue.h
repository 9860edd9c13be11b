#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/function.hpp>
#include <boost/iostreams/device/mapped_file.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace io {

class request_from_file;
class served_file;

// The unit in which bytes travel: a chain of requests, each owned by exactly one queue at a time, so that
// every request's completion runs exactly once, when the request is destroyed.
class request_queue {
 public:
  typedef boost::function<void(bool sent)> callback_type;

  class request : boost::noncopyable {
   public:
    virtual boost::asio::const_buffer const_buffer() const = 0;
    virtual boost::asio::mutable_buffer mutable_buffer() = 0;
    // Runs the completion with the sent flag; a failing completion is reported, never thrown.
    virtual ~request();

    void mark_sent() { sent_ = true; }
    bool sent() const { return sent_; }
    bool has_callback() const { return !callback_.empty(); }
    // Lets an encoder hand the completion to the request that carries the last encoded bytes. The two requests trade
    // completions, so one the target already held still runs once, with this request.
    void move_callback_to(request& target) { target.callback_.swap(callback_); }
    // Set for a span of a file that a writer may send straight from its descriptor.
    virtual const request_from_file* as_file() const { return nullptr; }
    request* next() const { return next_; }

   protected:
    explicit request(callback_type callback) : callback_(std::move(callback)) {}

   private:
    friend class request_queue;

    callback_type callback_;
    request* next_ = nullptr;
    bool sent_ = false;
  };

  // Walks the chain and yields each request's bytes, so a queue reads as a sequence of buffers.
  class const_iterator {
   public:
    typedef std::forward_iterator_tag iterator_category;
    typedef boost::asio::const_buffer value_type;
    typedef std::ptrdiff_t difference_type;
    typedef const boost::asio::const_buffer* pointer;
    typedef boost::asio::const_buffer reference;

    const_iterator() = default;
    explicit const_iterator(const request* at) : at_(at) {}

    boost::asio::const_buffer operator*() const { return at_->const_buffer(); }
    const_iterator& operator++() {
      at_ = at_->next();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      at_ = at_->next();
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    const request* at_ = nullptr;
  };

  typedef boost::asio::const_buffer value_type;

  request_queue() = default;
  // Move-only: every transfer of requests shows as a std::move at its call site, and the source is left empty.
  request_queue(request_queue&& other) noexcept;
  request_queue& operator=(request_queue&& other) noexcept;
  request_queue(const request_queue&) = delete;
  request_queue& operator=(const request_queue&) = delete;
  ~request_queue() { clear(); }

  // Both take every request of other, which is left empty.
  void append(request_queue&& other) noexcept;
  void prepend(request_queue&& other) noexcept;
  request_queue pop_front() noexcept;
  std::uint64_t size() const;
  void clear() noexcept;
  // Marks every request written; the transport does so once a whole write has completed.
  void mark_sent() noexcept;

  bool empty() const { return head_ == nullptr; }
  request* head() const { return head_; }
  request* tail() const { return tail_; }

  const_iterator begin() const { return const_iterator(head_); }
  const_iterator end() const { return const_iterator(); }

  // Bytes the caller keeps valid until the request is destroyed.
  static request_queue from_const_data(const char* data, std::size_t size, callback_type callback);
  static request_queue from_const_data(const char* text, callback_type callback);
  // A private copy, stored in the same memory block as the request; std::bad_alloc when no block that size exists.
  static request_queue from_cloned_data(const void* data, std::size_t size, callback_type callback);
  static request_queue from_cloned_data(const char* text, callback_type callback);
  // Room for capacity bytes in the same block as the request, left uninitialised: a reader fills them through
  // mutable_buffer and trims the request with request_from_cloned_data::shrink, so no copy follows the read.
  static request_queue uninitialised(std::size_t capacity, callback_type callback);
  // The bytes taken over, not copied: a body received whole goes on to another link as it is.
  static request_queue from_vector(std::vector<char>&& bytes, callback_type callback);
  // The whole mapping, shared with its other holders and kept open while the request lives.
  static request_queue from_mapped_file(const boost::iostreams::mapped_file& file, callback_type callback);
  static request_queue from_mapped_file(const boost::shared_ptr<boost::iostreams::mapped_file>& file,
                                        callback_type callback);
  // The whole file, or length bytes from offset, shared with its other holders and kept open while the request lives.
  static request_queue from_file(const boost::shared_ptr<const served_file>& file, callback_type callback);
  static request_queue from_file(const boost::shared_ptr<const served_file>& file, std::uint64_t offset,
                                 std::uint64_t length, callback_type callback);

 private:
  explicit request_queue(request* single) noexcept : head_(single), tail_(single) {}
  void take(request_queue& other) noexcept;
  static void destroy(request* r) noexcept;
  // One block for the request and its size bytes, copied from data unless data is null.
  static request_queue cloned(const void* data, std::size_t size, callback_type callback);

  request* head_ = nullptr;
  request* tail_ = nullptr;
};

class request_from_const_data : public request_queue::request {
 public:
  request_from_const_data(const char* data, std::uint64_t size, request_queue::callback_type callback)
      : request(std::move(callback)), size_(size), data_(data) {}

  boost::asio::const_buffer const_buffer() const override;
  boost::asio::mutable_buffer mutable_buffer() override;

 private:
  std::uint64_t size_;
  const char* data_;
};

// Its bytes follow the object in the same block; only request_queue::from_cloned_data and
// request_queue::uninitialised can build one.
class request_from_cloned_data : public request_queue::request {
 public:
  boost::asio::const_buffer const_buffer() const override;
  boost::asio::mutable_buffer mutable_buffer() override;
  // Keeps the first size bytes; the block keeps its size. A size above the present one is a bug.
  void shrink(std::uint64_t size);

 private:
  friend class request_queue;
  request_from_cloned_data(const void* data, std::uint64_t size, request_queue::callback_type callback);
  char* bytes() { return reinterpret_cast<char*>(this) + sizeof(request_from_cloned_data); }
  const char* bytes() const { return reinterpret_cast<const char*>(this) + sizeof(request_from_cloned_data); }

  std::uint64_t size_;
};

class request_from_vector : public request_queue::request {
 public:
  request_from_vector(std::vector<char>&& bytes, request_queue::callback_type callback)
      : request(std::move(callback)), bytes_(std::move(bytes)) {}

  boost::asio::const_buffer const_buffer() const override { return {bytes_.data(), bytes_.size()}; }
  boost::asio::mutable_buffer mutable_buffer() override { return {bytes_.data(), bytes_.size()}; }

 private:
  std::vector<char> bytes_;
};

class request_from_mapped_file : public request_queue::request {
 public:
  request_from_mapped_file(const boost::iostreams::mapped_file& file, request_queue::callback_type callback)
      : request(std::move(callback)), file_(file) {}

  boost::asio::const_buffer const_buffer() const override;
  // Null data for a read-only mapping, which is how the cache maps its files.
  boost::asio::mutable_buffer mutable_buffer() override;

 private:
  boost::iostreams::mapped_file file_;
};

// A span of a served file, read through its descriptor only: a writer sends from it, a filter or a gather write
// reads a piece of it first. Its buffer has the span's size and no bytes: nothing may touch file bytes in memory that
// another process can shrink.
class request_from_file : public request_queue::request {
 public:
  request_from_file(boost::shared_ptr<const served_file> file, std::uint64_t offset, std::uint64_t length,
                    request_queue::callback_type callback);

  boost::asio::const_buffer const_buffer() const override;
  boost::asio::mutable_buffer mutable_buffer() override;
  const request_from_file* as_file() const override { return this; }

  int descriptor() const;
  const served_file& file() const { return *file_; }
  // Where the span starts in the file.
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }
  // count bytes from at within the span; false (and the file reported changed) when the file no longer has them.
  bool read(std::uint64_t at, char* into, std::size_t count) const;

 private:
  boost::shared_ptr<const served_file> file_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

}  // namespace io
