/*
 * Tracks how far a write has got through a queue: at_ is the first request not fully written,
 * offset_ the bytes of it already taken. next_batch only reads from there; consume moves on by
 * what a write took.
 */
#include "io/request_queue_cursor.h"

namespace io {

request_queue_cursor::request_queue_cursor(const request_queue& queue) : at_(queue.head()) {
  skip_finished();
}

namespace {

const request_from_file* sendable_file(const request_queue::request* r) {
  const request_from_file* file = r->as_file();
  // Only a span with an open descriptor and a nonzero length is sent from the file.
  return file != nullptr && file->descriptor() >= 0 && file->const_buffer().size() != 0 ? file : nullptr;
}

}  // namespace

request_queue_cursor::batch_type request_queue_cursor::next_batch(bool stop_at_files) const {
  batch_type batch;
  std::size_t skip = offset_;
  for (const request_queue::request* r = at_; r != nullptr && batch.size() < batch_limit; r = r->next()) {
    if (stop_at_files && sendable_file(r) != nullptr) break;
    const boost::asio::const_buffer bytes = r->const_buffer();
    // The skip applies to the first request only: with offset 4 on a 10-byte request, the batch
    // starts with its last 6 bytes.
    if (bytes.size() > skip) batch.push_back(bytes + skip);
    skip = 0;
  }
  return batch;
}

const request_from_file* request_queue_cursor::file_at_head() const {
  return at_ != nullptr ? sendable_file(at_) : nullptr;
}

void request_queue_cursor::consume(std::size_t bytes) {
  while (at_ != nullptr && bytes > 0) {
    const std::size_t left = at_->const_buffer().size() - offset_;
    if (bytes < left) {
      offset_ += bytes;
      return;
    }
    bytes -= left;
    at_ = at_->next();
    offset_ = 0;
  }
  skip_finished();
}

// Empty requests have nothing to write: the cursor never rests on one.
void request_queue_cursor::skip_finished() {
  while (at_ != nullptr && offset_ >= at_->const_buffer().size()) {
    at_ = at_->next();
    offset_ = 0;
  }
}

}  // namespace io
