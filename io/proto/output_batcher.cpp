#include "io/proto/output_batcher.h"

#include <algorithm>
#include <utility>

#include "kern/trace_frame.h"

namespace io {

output_batcher::output_batcher(const limits& limits, owner_iface& owner) : limits_(limits), owner_(owner) {}

output_batcher::~output_batcher() {
  drop(false, 0);
}

void output_batcher::enqueue(request_queue&& data) {
  enqueue_tail(std::move(data));
}

void output_batcher::enqueue_and_add_filter(request_queue&& data, const filter_ptr& filter) {
  enqueue_tail(std::move(data));
  later_.push_back(segment{filter, request_queue()});
}

void output_batcher::enqueue_filter(const filter_ptr& filter) {
  later_.push_back(segment{filter, request_queue()});
}

void output_batcher::enqueue_tail(request_queue&& data) {
  count_in(data.size());
  if (later_.empty())
    pending_.append(std::move(data));
  else
    later_.back().requests.append(std::move(data));
}

void output_batcher::pump() {
  TRACE_FRAME();
  // An enqueue may have crossed the mark; it only counts.
  tell_backlog();
  for (;;) {
    request_queue wire;
    std::uint64_t ticket = 0;
    std::vector<filter_ptr> joined;
    bool write = false;
    {
      // A filter failed: the batch it left half made must never go out, whoever pumps next; reset ends this.
      if (broken_) return;
      if (ready_.empty() && (!pending_.empty() || !later_.empty()) && (!writing_ || worth_making_ahead())) {
        try {
          make_batch(joined);
        } catch (...) {
          broken_ = true;
          throw;
        }
      }
      if (!writing_ && !ready_.empty()) {
        in_flight_ = std::move(ready_);
        ready_ = batch();
        wire = std::move(in_flight_.wire);
        writing_ = true;
        ticket = ticket_;
        write = true;
      }
    }
    announce(joined);
    if (!write) return;
    owner_.write_batch(std::move(wire), ticket);
  }
}

void output_batcher::make_batch(std::vector<filter_ptr>& joined) {
  for (;;) {
    while (!pending_.empty() && !batch_full()) put_into_batch(take_piece());
    if (!pending_.empty() || later_.empty()) break;
    // Every byte queued before the waiting filter is in: the chain as it was ends here, whole, and the filter takes
    // over the bytes queued behind it.
    flush_chain();
    filters_.push_back(later_.front().filter);
    joined.push_back(later_.front().filter);
    pending_ = std::move(later_.front().requests);
    later_.pop_front();
  }
  // Every batch leaves the chain whole, so the peer can decode all of it, relayed commands included.
  if (!ready_.empty()) flush_chain();
}

// Unfiltered batches cost nothing to make and gather more the later they are made. A filtered one is made while
// the previous write is in flight once a whole batch waits, so the encoding overlaps the write.
bool output_batcher::worth_making_ahead() const {
  if (filters_.empty() && later_.empty()) return false;
  return limits_.chunk_size != 0 && backlog_ - in_flight_.input >= limits_.chunk_size;
}

bool output_batcher::batch_full() const {
  const std::size_t limit = filters_.empty() ? limits_.gather_limit : limits_.chunk_size;
  return limit != 0 && ready_.size >= limit;
}

request_queue output_batcher::take_piece() {
  request_queue::request& first = *pending_.head();
  const boost::asio::const_buffer bytes = first.const_buffer();
  const std::size_t size = bytes.size();
  // Unfiltered requests go out whole, whatever their size: a mapped file is written straight from its mapping.
  if (filters_.empty() || limits_.chunk_size == 0 || (piece_offset_ == 0 && size <= limits_.chunk_size))
    return pending_.pop_front();
  // A piece refers to its request's bytes, which stay alive in the pending output and then among the consumed ones.
  const std::size_t length = std::min(limits_.chunk_size, size - piece_offset_);
  request_queue piece = request_queue::from_const_data(static_cast<const char*>(bytes.data()) + piece_offset_, length,
                                                       request_queue::callback_type());
  piece_offset_ += length;
  if (piece_offset_ == size) {
    ready_.consumed.append(pending_.pop_front());
    piece_offset_ = 0;
  }
  return piece;
}

void output_batcher::put_into_batch(request_queue&& piece) {
  ready_.input += piece.size();
  try {
    for (const filter_ptr& filter : filters_) {
      request_queue encoded = filter->process(piece);
      ready_.consumed.append(std::move(piece));
      piece = std::move(encoded);
    }
  } catch (...) {
    // Released by the reset that follows, like every other request.
    ready_.consumed.append(std::move(piece));
    throw;
  }
  ready_.size += piece.size();
  ready_.wire.append(std::move(piece));
}

void output_batcher::flush_chain() {
  if (filters_.empty()) return;
  request_queue gathered = filters_.front()->flush();
  try {
    for (std::size_t i = 1; i < filters_.size(); ++i) {
      request_queue encoded = filters_[i]->process(gathered);
      ready_.consumed.append(std::move(gathered));
      gathered = std::move(encoded);
      gathered.append(filters_[i]->flush());
    }
  } catch (...) {
    ready_.consumed.append(std::move(gathered));
    throw;
  }
  ready_.size += gathered.size();
  ready_.wire.append(std::move(gathered));
}

void output_batcher::write_done(std::uint64_t ticket, bool written) {
  if (!written) {
    drop(true, ticket);
    return;
  }
  request_queue finished;
  {
    // A batch of a connection that is gone; the reset released its requests already.
    if (!writing_ || ticket != ticket_) return;
    writing_ = false;
    finished = std::move(in_flight_.consumed);
    count_out(in_flight_.input);
    in_flight_ = batch();
  }
  finished.mark_sent();
  finished.clear();
  tell_backlog();
  pump();
}

void output_batcher::reset() {
  drop(false, 0);
}

void output_batcher::drop(bool only_ticket, std::uint64_t ticket) {
  batch in_flight;
  batch ready;
  request_queue pending;
  std::list<segment> later;
  {
    if (only_ticket && (!writing_ || ticket != ticket_)) return;
    piece_offset_ = 0;
    in_flight = std::move(in_flight_);
    in_flight_ = batch();
    ready = std::move(ready_);
    ready_ = batch();
    pending = std::move(pending_);
    later.swap(later_);
    writing_ = false;
    broken_ = false;
    ++ticket_;
    backlog_ = 0;
    over_ = false;
  }
  // Released after the state is reset, oldest first: a completion may well send again.
  in_flight.consumed.clear();
  ready.wire.clear();
  ready.consumed.clear();
  pending.clear();
  later.clear();
  tell_backlog();
}

void output_batcher::count_in(std::uint64_t bytes) {
  backlog_ += bytes;
  if (!over_ && limits_.high_water_mark != 0 && backlog_ >= limits_.high_water_mark) over_ = true;
}

void output_batcher::count_out(std::uint64_t bytes) {
  backlog_ -= std::min(bytes, backlog_);
  if (over_ && backlog_ < limits_.high_water_mark / 2) over_ = false;
}

void output_batcher::tell_backlog() {
  {
    // Whoever tells already goes on until the told state is the current one.
    if (telling_ || told_over_ == over_) return;
    telling_ = true;
  }
  for (;;) {
    bool over;
    {
      if (told_over_ == over_) {
        telling_ = false;
        return;
      }
      over = told_over_ = over_;
    }
    try {
      owner_.on_backlog(over);
    } catch (...) {
      telling_ = false;
      throw;
    }
  }
}

void output_batcher::announce(const std::vector<filter_ptr>& joined) const {
  for (const filter_ptr& filter : joined) owner_.on_filter_joined(filter);
}

void output_batcher::remove_filters() {
  std::vector<filter_ptr> removed;
  filters_.swap(removed);
}

bool output_batcher::writing() const {
  return writing_;
}

std::size_t output_batcher::filter_count() const {
  return filters_.size();
}

std::uint64_t output_batcher::backlog() const {
  return backlog_;
}

}  // namespace io
