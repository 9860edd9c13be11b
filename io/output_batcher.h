#pragma once

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "io/request_queue.h"
#include "io/transformation_layer.h"

namespace io {

// The outgoing side of a transformation layer: takes request queues from any thread, runs their bytes through the
// outgoing filter chain in pieces of at most the chunk size, gathers the pieces into write batches and keeps exactly
// one batch in flight. A filter that joins the chain applies only to bytes queued after it joined, however much is
// still queued or in flight before it, so a switch never needs the output to be idle.
class output_batcher : boost::noncopyable {
 public:
  typedef transformation_layer::outcoming_filter_ptr filter_ptr;
  // Hands one batch to the connection. The batcher expects write_done with the same ticket once the whole batch has
  // been written, and nothing after a failed write. Called without the lock held.
  typedef boost::function<void(request_queue& batch, std::uint64_t ticket)> writer_type;
  // Told, without the lock held, of each filter that has taken over the bytes behind it.
  typedef boost::function<void(const filter_ptr& filter)> joined_type;

  // With chunk_size 0 nothing is cut and a batch takes everything pending.
  output_batcher(std::size_t chunk_size, const writer_type& writer, const joined_type& joined);
  // Drops whatever is still queued: completions run with "sent" false.
  ~output_batcher();

  // Takes the requests of data (left empty) and writes them when no write is in flight.
  void send(request_queue& data);
  // The filter applies to every byte queued after data, never to data itself.
  void send_and_add_filter(request_queue& data, const filter_ptr& filter);
  // The filter applies to every byte queued after this call.
  void add_filter(const filter_ptr& filter);

  // The batch of ticket has been written: its requests are released as sent and the next batch goes out. A ticket
  // of a batch that a reset dropped is ignored.
  void write_done(std::uint64_t ticket);

  // Forgets every queued and in-flight request (completions with "sent" false) and any filter not yet joined;
  // the chain itself stays.
  void reset();
  // Empties the chain; the next connection starts unfiltered.
  void remove_filters();

  bool writing() const;
  std::size_t filter_count() const;

 private:
  // Requests queued after a filter that has not yet joined the chain.
  struct segment {
    filter_ptr filter;
    request_queue requests;
  };

  void enqueue(request_queue& data);
  // Writes the next batch when none is in flight.
  void pass();
  // With the lock held: takes pieces until the batch is full or nothing is left, letting waiting filters join at
  // their place; true when any piece was taken.
  bool fill_batch(std::vector<filter_ptr>& joined);
  bool batch_full() const { return chunk_size_ != 0 && batch_size_ >= chunk_size_; }
  request_queue take_piece();
  void put_into_batch(request_queue& encoded);
  // Appends what the chain still holds, so that the peer can decode every byte taken so far.
  void flush_chain();
  void announce(const std::vector<filter_ptr>& joined) const;

  const std::size_t chunk_size_;
  const writer_type writer_;
  const joined_type joined_;

  mutable boost::recursive_mutex mutex_;
  std::vector<filter_ptr> filters_;
  // Requests given to send and not yet taken into a batch, for the chain as it stands; the senders' protocols bound
  // how much they queue, so the queue has no limit of its own.
  request_queue pending_;
  std::deque<segment> later_;
  // Bytes of the first pending request already taken as pieces.
  std::size_t piece_offset_ = 0;
  // Everything whose bytes are in the batch in flight, kept alive until its write completes.
  request_queue consumed_;
  request_queue batch_;
  std::uint64_t batch_size_ = 0;
  bool writing_ = false;
  // Counts resets: a completion of a batch from before the last reset must not end the write of a later one.
  std::uint64_t ticket_ = 0;
};

}  // namespace io
