#include "io/output_batcher.h"

#include <algorithm>
#include <boost/thread/lock_guard.hpp>
#include <utility>

#include "kern/trace_frame.h"

namespace io {

output_batcher::output_batcher(std::size_t chunk_size, const writer_type& writer, const joined_type& joined)
    : chunk_size_(chunk_size), writer_(writer), joined_(joined) {}

output_batcher::~output_batcher() {
  reset();
}

void output_batcher::send(request_queue& data) {
  {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    enqueue(data);
  }
  pass();
}

void output_batcher::send_and_add_filter(request_queue& data, const filter_ptr& filter) {
  {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    enqueue(data);
    later_.push_back(segment{filter, request_queue()});
  }
  pass();
}

void output_batcher::add_filter(const filter_ptr& filter) {
  {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    later_.push_back(segment{filter, request_queue()});
  }
  // Joins at once when nothing is queued or in flight before it.
  pass();
}

void output_batcher::enqueue(request_queue& data) {
  if (later_.empty())
    pending_.append(std::move(data));
  else
    later_.back().requests.append(std::move(data));
}

void output_batcher::write_done(std::uint64_t ticket) {
  request_queue written;
  {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    // A batch of a connection that is gone; the reset released its requests already.
    if (!writing_ || ticket != ticket_) return;
    writing_ = false;
    written = std::move(consumed_);
  }
  written.mark_sent();
  written.clear();
  pass();
}

void output_batcher::pass() {
  TRACE_FRAME();
  request_queue batch;
  std::uint64_t ticket = 0;
  std::vector<filter_ptr> joined;
  bool write = false;
  {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    if (writing_ || (pending_.empty() && later_.empty())) return;
    write = fill_batch(joined);
    if (write) {
      // Every batch leaves the chain whole, so the peer can decode all of it, relayed commands included.
      flush_chain();
      writing_ = true;
      batch_size_ = 0;
      batch = std::move(batch_);
      ticket = ticket_;
    }
  }
  announce(joined);
  if (write) writer_(batch, ticket);
}

bool output_batcher::fill_batch(std::vector<filter_ptr>& joined) {
  bool took = false;
  for (;;) {
    while (!pending_.empty() && !batch_full()) {
      request_queue piece = take_piece();
      put_into_batch(piece);
      took = true;
    }
    if (!pending_.empty() || later_.empty()) return took;
    // Every byte queued before the waiting filter is in: the chain as it was ends here, whole, and the filter takes
    // over the bytes queued behind it.
    flush_chain();
    filters_.push_back(later_.front().filter);
    joined.push_back(later_.front().filter);
    pending_ = std::move(later_.front().requests);
    later_.pop_front();
  }
}

request_queue output_batcher::take_piece() {
  request_queue::request& first = *pending_.head();
  const boost::asio::const_buffer bytes = first.const_buffer();
  const std::size_t size = bytes.size();
  if (chunk_size_ == 0 || (piece_offset_ == 0 && size <= chunk_size_)) return pending_.pop_front();
  // A piece refers to its request's bytes, which stay alive in the pending output and then among the consumed ones.
  const std::size_t length = std::min(chunk_size_, size - piece_offset_);
  request_queue piece = request_queue::from_const_data(static_cast<const char*>(bytes.data()) + piece_offset_, length,
                                                       request_queue::callback_type());
  piece_offset_ += length;
  if (piece_offset_ == size) {
    consumed_.append(pending_.pop_front());
    piece_offset_ = 0;
  }
  return piece;
}

void output_batcher::put_into_batch(request_queue& data) {
  try {
    for (const filter_ptr& filter : filters_) {
      request_queue encoded = filter->process(data);
      consumed_.append(std::move(data));
      data = std::move(encoded);
    }
  } catch (...) {
    // Released by the reset that follows, outside the lock, like every other request.
    consumed_.append(std::move(data));
    throw;
  }
  batch_size_ += data.size();
  batch_.append(std::move(data));
}

void output_batcher::flush_chain() {
  if (filters_.empty()) return;
  request_queue gathered = filters_.front()->flush();
  try {
    for (std::size_t i = 1; i < filters_.size(); ++i) {
      request_queue encoded = filters_[i]->process(gathered);
      consumed_.append(std::move(gathered));
      gathered = std::move(encoded);
      gathered.append(filters_[i]->flush());
    }
  } catch (...) {
    consumed_.append(std::move(gathered));
    throw;
  }
  batch_size_ += gathered.size();
  batch_.append(std::move(gathered));
}

void output_batcher::announce(const std::vector<filter_ptr>& joined) const {
  if (!joined_) return;
  for (const filter_ptr& filter : joined) joined_(filter);
}

void output_batcher::reset() {
  request_queue batch;
  request_queue consumed;
  request_queue pending;
  std::deque<segment> later;
  {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    piece_offset_ = 0;
    batch = std::move(batch_);
    consumed = std::move(consumed_);
    pending = std::move(pending_);
    later.swap(later_);
    batch_size_ = 0;
    writing_ = false;
    ++ticket_;
  }
  // Outside the lock: a completion may well send again.
  batch.clear();
  consumed.clear();
  pending.clear();
  later.clear();
}

void output_batcher::remove_filters() {
  std::vector<filter_ptr> removed;
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  filters_.swap(removed);
}

bool output_batcher::writing() const {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  return writing_;
}

std::size_t output_batcher::filter_count() const {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  return filters_.size();
}

}  // namespace io
