#include "io/proto/output_batcher.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "io/served_file.h"
#include "io/strand.h"
#include "kern/trace_frame.h"

namespace io {

output_batcher::output_batcher(const limits& limits, owner_iface& owner)
    : limits_(limits), owner_(owner), ticket_(0), over_(false), told_over_(false), telling_(false) {}

output_batcher::~output_batcher() {
  // The owner is going away around this batcher: it hears of no backlog change any more.
  telling_ = true;
  drop(false, 0);
}

output_batcher::state& output_batcher::made_state() {
  if (!state_) state_.reset(new state());
  return *state_;
}

// An idle state holds no request, so freeing it runs no completion.
void output_batcher::release_if_idle() {
  if (state_ && state_->idle() && state_->filters.empty() && state_->backlog == 0 && !state_->broken) state_.reset();
}

void output_batcher::enqueue(request_queue&& data) {
  IO_ON_STRAND_IF(owner_.on_owner_strand());
  enqueue_tail(std::move(data));
}

void output_batcher::enqueue_and_add_filter(request_queue&& data, const filter_ptr& filter) {
  IO_ON_STRAND_IF(owner_.on_owner_strand());
  enqueue_tail(std::move(data));
  made_state().later.push_back(segment{filter, request_queue()});
}

void output_batcher::enqueue_filter(const filter_ptr& filter) {
  IO_ON_STRAND_IF(owner_.on_owner_strand());
  made_state().later.push_back(segment{filter, request_queue()});
}

void output_batcher::enqueue_tail(request_queue&& data) {
  state& s = made_state();
  count_in(s, cost_of(data));
  if (s.later.empty())
    s.pending.append(std::move(data));
  else
    s.later.back().requests.append(std::move(data));
}

void output_batcher::pump() {
  IO_ON_STRAND_IF(owner_.on_owner_strand());
  TRACE_FRAME();
  // An enqueue may have crossed the mark; it only counts.
  tell_backlog();
  for (;;) {
    request_queue wire;
    std::uint64_t ticket = 0;
    std::vector<filter_ptr> joined;
    bool write = false;
    {
      // Nothing queued and no chain.
      if (!state_) return;
      state& s = *state_;
      // A filter failed: the batch it left half made must never go out, whoever pumps next; reset ends this.
      if (s.broken) return;
      if (s.ready.empty() && (!s.pending.empty() || !s.later.empty()) && (!s.writing || worth_making_ahead(s))) {
        try {
          make_batch(s, joined);
        } catch (...) {
          s.broken = true;
          throw;
        }
      }
      if (!s.writing && !s.ready.empty()) {
        s.in_flight = std::move(s.ready);
        s.ready = batch();
        wire = std::move(s.in_flight.wire);
        // Told before the write starts: a peer that answers what it read must not find its answer taken as older.
        joined.insert(joined.end(), s.in_flight.joined.begin(), s.in_flight.joined.end());
        s.in_flight.joined.clear();
        s.writing = true;
        ticket = ticket_;
        write = true;
      } else {
        release_if_idle();
      }
    }
    announce(joined);
    if (!write) return;
    owner_.write_batch(std::move(wire), ticket);
  }
}

void output_batcher::make_batch(state& s, std::vector<filter_ptr>& joined) {
  for (;;) {
    while (!s.pending.empty() && !batch_full(s)) put_into_batch(s, take_piece(s));
    if (!s.pending.empty() || s.later.empty()) break;
    // Every byte queued before the waiting filter is in: the chain as it was ends here, whole, and the filter takes
    // over the bytes queued behind it.
    flush_chain(s);
    s.filters.push_back(s.later.front().filter);
    // The bytes ahead of it are in flight or written already when the batch holds none of them.
    (s.ready.empty() ? joined : s.ready.joined).push_back(s.later.front().filter);
    s.pending = std::move(s.later.front().requests);
    s.later.pop_front();
  }
  // Every batch leaves the chain whole, so the peer can decode all of it, relayed commands included.
  if (!s.ready.empty()) flush_chain(s);
  if (s.filters.empty()) copy_small_runs(s.ready);
}

// One gather write takes at most request_queue_cursor::batch_limit buffers, and a relayed command is a handful of
// bytes in three or four requests: left as they are, a burst of commands would cost a system call, and on a link
// that writes without delay a packet, per a dozen or so of them.
void output_batcher::copy_small_runs(batch& b) {
  request_queue wire;
  request_queue run;
  std::size_t run_bytes = 0;
  const auto end_run = [&] {
    const std::size_t bytes = std::exchange(run_bytes, 0);
    if (run.head() == run.tail()) return wire.append(std::move(run));
    request_queue copy = request_queue::uninitialised(bytes, request_queue::callback_type());
    char* into = static_cast<char*>(copy.head()->mutable_buffer().data());
    for (const request_queue::request* r = run.head(); r != nullptr; r = r->next()) {
      const boost::asio::const_buffer bytes = r->const_buffer();
      std::memcpy(into, bytes.data(), bytes.size());
      into += bytes.size();
    }
    wire.append(std::move(copy));
    // Kept until the write is done, so that their completions run as the others' do.
    b.consumed.append(std::move(run));
  };
  while (!b.wire.empty()) {
    request_queue one = b.wire.pop_front();
    const std::size_t size = one.head()->const_buffer().size();
    const bool small = one.head()->as_file() == nullptr && size < small_request_size;
    if (!small || run_bytes + size > small_run_size) end_run();
    if (!small) {
      wire.append(std::move(one));
      continue;
    }
    run.append(std::move(one));
    run_bytes += size;
  }
  end_run();
  b.wire = std::move(wire);
}

// Unfiltered batches cost nothing to make and gather more the later they are made. A filtered one is made while
// the previous write is in flight once a whole batch waits, so the encoding overlaps the write.
bool output_batcher::worth_making_ahead(const state& s) const {
  if (s.filters.empty() && s.later.empty()) return false;
  return limits_.chunk_size != 0 && s.backlog - s.in_flight.input >= limits_.chunk_size;
}

bool output_batcher::batch_full(const state& s) const {
  // Copies read from files stay with their batch until its write completes: a batch takes no further piece once it
  // holds a piece's worth (a compressible file would otherwise fill a whole chunk's worth of encoded bytes from
  // megabytes of copies).
  if (s.ready.read >= file_piece_size) return true;
  const std::size_t limit = s.filters.empty() ? limits_.gather_limit : limits_.chunk_size;
  return limit != 0 && s.ready.size >= limit;
}

request_queue output_batcher::take_piece(state& s) {
  request_queue::request& first = *s.pending.head();
  const boost::asio::const_buffer bytes = first.const_buffer();
  const std::size_t size = bytes.size();
  // Unfiltered requests go out whole, whatever their size: a file is sent straight from its descriptor.
  const request_from_file* const file = first.as_file();
  if (s.filters.empty() ||
      (file == nullptr && (limits_.chunk_size == 0 || (s.piece_offset == 0 && size <= limits_.chunk_size)))) {
    s.ready.input += size + overhead_of(first);
    return s.pending.pop_front();
  }
  // A file's bytes are read, never touched in place, in pieces even for a chain that cuts nothing; any other piece
  // refers to its request's bytes, which stay alive in the pending output and then among the consumed ones.
  const std::size_t limit = limits_.chunk_size != 0 ? limits_.chunk_size : file_piece_size;
  const std::size_t length = std::min(limit, size - s.piece_offset);
  request_queue piece;
  if (file != nullptr) {
    piece = request_queue::uninitialised(length, request_queue::callback_type());
    // Fails the link as a failed write would; a changed file has told its owner, a shortage changes nothing.
    if (!file->read(s.piece_offset, static_cast<char*>(piece.head()->mutable_buffer().data()), length))
      throw file_changed_error("file changed, or could not be read, while it was served");
    s.ready.read += length;
  } else {
    piece = request_queue::from_const_data(static_cast<const char*>(bytes.data()) + s.piece_offset, length,
                                           request_queue::callback_type());
  }
  s.ready.input += length;
  s.piece_offset += length;
  if (s.piece_offset == size) {
    s.ready.input += overhead_of(first);
    s.ready.consumed.append(s.pending.pop_front());
    s.piece_offset = 0;
  }
  return piece;
}

void output_batcher::put_into_batch(state& s, request_queue&& piece) {
  try {
    for (const filter_ptr& filter : s.filters) {
      request_queue encoded = filter->process(piece);
      s.ready.consumed.append(std::move(piece));
      piece = std::move(encoded);
    }
  } catch (...) {
    // Released by the reset that follows, like every other request.
    s.ready.consumed.append(std::move(piece));
    throw;
  }
  s.ready.size += piece.size();
  s.ready.wire.append(std::move(piece));
}

void output_batcher::flush_chain(state& s) {
  if (s.filters.empty()) return;
  request_queue gathered = s.filters.front()->flush();
  try {
    for (std::size_t i = 1; i < s.filters.size(); ++i) {
      request_queue encoded = s.filters[i]->process(gathered);
      s.ready.consumed.append(std::move(gathered));
      gathered = std::move(encoded);
      gathered.append(s.filters[i]->flush());
    }
  } catch (...) {
    s.ready.consumed.append(std::move(gathered));
    throw;
  }
  s.ready.size += gathered.size();
  s.ready.wire.append(std::move(gathered));
}

void output_batcher::write_done(std::uint64_t ticket, bool written) {
  IO_ON_STRAND_IF(owner_.on_owner_strand());
  if (!written) {
    drop(true, ticket);
    return;
  }
  request_queue finished;
  {
    // A batch of a connection that is gone; the reset released its requests already.
    if (!state_ || !state_->writing || ticket != ticket_) return;
    state& s = *state_;
    s.writing = false;
    finished = std::move(s.in_flight.consumed);
    count_out(s, s.in_flight.input);
    s.in_flight = batch();
  }
  finished.mark_sent();
  finished.clear();
  tell_backlog();
  // Writes what came meanwhile, or frees the state.
  pump();
}

void output_batcher::reset() {
  IO_ON_STRAND_IF(owner_.on_owner_strand());
  drop(false, 0);
}

void output_batcher::drop(bool only_ticket, std::uint64_t ticket) {
  batch in_flight;
  batch ready;
  request_queue pending;
  std::list<segment> later;
  {
    if (only_ticket && (!state_ || !state_->writing || ticket != ticket_)) return;
    if (state_) {
      state& s = *state_;
      s.piece_offset = 0;
      in_flight = std::move(s.in_flight);
      s.in_flight = batch();
      ready = std::move(s.ready);
      s.ready = batch();
      pending = std::move(s.pending);
      later.swap(s.later);
      s.writing = false;
      s.broken = false;
      s.backlog = 0;
      // The chain stays, and with it the state.
      release_if_idle();
    }
    ++ticket_;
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

void output_batcher::count_in(state& s, std::uint64_t bytes) {
  s.backlog += bytes;
  if (!over_ && limits_.high_water_mark != 0 && s.backlog >= limits_.high_water_mark) over_ = true;
}

void output_batcher::count_out(state& s, std::uint64_t bytes) {
  s.backlog -= std::min(bytes, s.backlog);
  if (over_ && s.backlog < limits_.high_water_mark / 2) over_ = false;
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
      told_over_ = over_;
      over = over_;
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
  IO_ON_STRAND_IF(owner_.on_owner_strand());
  if (!state_) return;
  std::vector<filter_ptr> removed;
  state_->filters.swap(removed);
  release_if_idle();
}

bool output_batcher::writing() const {
  return state_ && state_->writing;
}

std::size_t output_batcher::filter_count() const {
  return state_ ? state_->filters.size() : 0;
}

std::uint64_t output_batcher::backlog() const {
  return state_ ? state_->backlog : 0;
}

std::uint64_t output_batcher::overhead_of(const request_queue::request& r) {
  return request_overhead + (r.has_callback() ? completion_overhead : 0);
}

std::uint64_t output_batcher::cost_of(const request_queue& data) {
  std::uint64_t cost = 0;
  for (const request_queue::request* r = data.head(); r; r = r->next())
    cost += r->const_buffer().size() + overhead_of(*r);
  return cost;
}

}  // namespace io
