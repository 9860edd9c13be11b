#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/container/static_vector.hpp>
#include <cstddef>

#include "io/request_queue.h"

namespace io {

// Where a write of a whole queue stands, so that the write can go on step by step, each step one gather write
// started only while its connection lives. The queue must stay unchanged until the cursor is done with it.
class request_queue_cursor {
 public:
  // The most buffers one gather write takes (Asio hands at most this many to one system call).
  static constexpr std::size_t batch_limit = 64;
  typedef boost::container::static_vector<boost::asio::const_buffer, batch_limit> batch_type;

  explicit request_queue_cursor(const request_queue& queue);

  // The bytes not yet written, up to batch_limit buffers; empty when the cursor is done. With stop_at_files the batch
  // ends before the first span of a file that can be sent from its descriptor.
  batch_type next_batch(bool stop_at_files = false) const;
  // The span of a file with a descriptor that the cursor rests on, or null.
  const request_from_file* file_at_head() const;
  // Bytes of the request the cursor rests on already written.
  std::size_t offset() const { return offset_; }
  // Moves past bytes that a gather write has taken.
  void consume(std::size_t bytes);
  bool done() const { return at_ == nullptr; }

 private:
  void skip_finished();

  const request_queue::request* at_;
  // Bytes of *at_ already written.
  std::size_t offset_ = 0;
};

}  // namespace io
