#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "io/proto/transformation_filters.h"
#include "io/request_queue.h"

namespace io {

// The outgoing side of a transformation layer, used on its link's strand only. Senders enqueue request queues; pump
// turns what is queued into write batches and keeps exactly one batch in flight, with the next one already made.
// Without a filter a batch gathers whole requests (files too, sent from their descriptors, never copied) up to the
// gather limit, runs of small ones copied into one buffer; with filters their bytes are encoded in pieces of at most
// the chunk size. A filter applies only to bytes queued after it, however much is still queued or in flight before it,
// so a switch never needs the output to be idle. Every link holds one, and nearly all are idle: the queues, batches and
// chain live in a block made with the first enqueue or filter and freed once the output is idle again with no filter in
// the chain.
class output_batcher : boost::noncopyable {
 public:
  typedef outcoming_filter_ptr filter_ptr;

  // Where batches go and whom the batcher tells; one reference instead of three callables, since every link holds a
  // batcher. A call may come back into the batcher.
  class owner_iface {
   public:
    // Hands one batch to the connection, which answers with write_done and the same ticket, exactly once.
    virtual void write_batch(request_queue&& batch, std::uint64_t ticket) = 0;
    // Each filter that has taken over the bytes behind it, just before the write that carries the last bytes ahead of
    // it is handed over (at once when they went with an earlier write): from then on the peer may read them.
    virtual void on_filter_joined(const filter_ptr& filter) = 0;
    // The bytes waiting here crossed the high-water mark (true) or drained below half of it (false). Calls come one
    // at a time, in the order the state changed.
    virtual void on_backlog(bool over) = 0;
    // Whether the caller runs where the batcher is used: the owner's strand. Asked only in builds that check it.
    virtual bool on_owner_strand() const { return true; }

   protected:
    ~owner_iface() = default;
  };

  // What a queued request holds beyond its bytes, as counted against the mark: a relayed command is a handful of bytes
  // in two or more requests, so counting bytes alone would let a peer that does not read park some 170 bytes of heap
  // per byte-sized command. A request is its object (vtable, completion, link, size: 64 to 80 bytes) in a block of
  // its own, whose allocator header and rounding add up to 24; a vector's bytes add their own block's header.
  static constexpr std::uint64_t request_overhead = 96;
  // A completion too large for the function's own buffer (a weak binder: a member pointer and a weak reference) lives
  // in a block of its own; counted for every completion, since its size does not show.
  static constexpr std::uint64_t completion_overhead = 48;

  // Requests below this size are copied together into one buffer when a run of them goes out unfiltered, up to
  // small_run_size bytes a copy: far cheaper than the system calls a buffer each would cost.
  static constexpr std::size_t small_request_size = 4096;
  static constexpr std::size_t small_run_size = 64 * 1024;

  struct limits {
    // The largest piece of filtered data, and the encoded size that closes a filtered batch; 0: no cutting.
    std::size_t chunk_size = 8192;
    // Bytes after which an unfiltered batch takes no further request; 0: no limit.
    std::size_t gather_limit = 1024 * 1024;
    // What is queued, made ready or in flight (bytes and the overheads above) at which the backlog counts as over;
    // 0: never.
    std::uint64_t high_water_mark = 0;
  };

  // The owner outlives the batcher.
  output_batcher(const limits& limits, owner_iface& owner);
  // Drops whatever is still queued: completions run with "sent" false.
  ~output_batcher();

  // Each only queues; pump writes. The filter applies to every byte queued after data, never to data itself.
  void enqueue(request_queue&& data);
  void enqueue_and_add_filter(request_queue&& data, const filter_ptr& filter);
  void enqueue_filter(const filter_ptr& filter);
  // Starts the next write when none is in flight and makes the batch after it. Throws what the filters throw; the
  // caller then resets, and until then nothing more is written.
  void pump();

  // Tells the backlog state to its listener until the told state is the current one; a call from inside the
  // listener leaves the telling to the call under way. pump tells it too; this is for an owner that holds its write
  // back a while.
  void tell_backlog();

  void send(request_queue&& data) {
    enqueue(std::move(data));
    pump();
  }

  // The batch of ticket is done. Written: its requests are released as sent and the next batch goes out. Not
  // written (dropped, or the write failed): everything queued is released unsent, as by reset. A ticket of a batch
  // that a reset dropped already is ignored.
  void write_done(std::uint64_t ticket, bool written);

  // Forgets every queued, ready and in-flight request (completions with "sent" false) and any filter not yet
  // joined; the chain itself stays.
  void reset();
  // Empties the chain; the next connection starts unfiltered.
  void remove_filters();

  bool writing() const;
  std::size_t filter_count() const;
  // A filter works on the output, or waits to join it.
  bool filtered() const { return state_ && (!state_->filters.empty() || !state_->later.empty()); }
  // Nothing queued, ready or in flight.
  bool idle() const { return !state_ || state_->idle(); }
  // What is queued, ready or in flight, as counted against the high-water mark.
  std::uint64_t backlog() const;
  // What data costs against the mark: its bytes and the overheads of its requests.
  static std::uint64_t cost_of(const request_queue& data);

 private:
  // Requests queued after a filter that has not yet joined the chain.
  struct segment {
    filter_ptr filter;
    request_queue requests;
  };
  // One write: the bytes for the wire and everything they were made of, kept alive until the write completes.
  struct batch {
    request_queue wire;
    request_queue consumed;
    // Bytes for the wire, and what the queued requests the batch took cost (returned to the backlog when it ends).
    std::uint64_t size = 0;
    std::uint64_t input = 0;
    // Bytes copied from files into consumed, which bounds the batch as much as its encoded size does.
    std::uint64_t read = 0;
    // Filters that take over behind bytes of this batch: told as it is handed to the write.
    std::vector<filter_ptr> joined;
    bool empty() const { return wire.empty() && consumed.empty(); }
  };

  // What exists only while output is queued or a filter is in the chain.
  struct state {
    std::vector<filter_ptr> filters;
    // Requests given to enqueue and not yet taken into a batch, for the chain as it stands. The backlog listener
    // bounds this queue: a sender that goes on past the mark only grows it.
    request_queue pending;
    // A list: empty, as it nearly always is, it holds no memory (a deque holds a block even then).
    std::list<segment> later;
    // Bytes of the first pending request already taken as pieces.
    std::size_t piece_offset = 0;
    // The batch made ahead of the write in flight, and the one in flight.
    batch ready;
    batch in_flight;
    std::uint64_t backlog = 0;
    bool writing = false;
    // A filter threw while a batch was made: nothing more is written until the reset that follows.
    bool broken = false;

    bool idle() const { return !writing && ready.empty() && pending.empty() && later.empty(); }
  };

  state& made_state();
  // Frees the state once it holds nothing that a later call needs.
  void release_if_idle();
  void enqueue_tail(request_queue&& data);
  // Takes pieces into the ready batch until it is full or nothing is left, letting waiting filters join at their
  // place; joined takes those whose bytes ahead went with earlier writes.
  void make_batch(state& s, std::vector<filter_ptr>& joined);
  // Unfiltered: runs of small requests in the batch go out as one copy of their bytes, the requests themselves kept
  // among the consumed ones until the write is done.
  static void copy_small_runs(batch& b);
  bool worth_making_ahead(const state& s) const;
  bool batch_full(const state& s) const;
  // Charges the ready batch with what the piece takes off the queue: its bytes, and its request's overheads with the
  // request's last piece.
  request_queue take_piece(state& s);
  static std::uint64_t overhead_of(const request_queue::request& r);
  void put_into_batch(state& s, request_queue&& piece);
  // Appends what the chain still holds, so that the peer can decode every byte taken so far.
  void flush_chain(state& s);
  // They move the backlog state across the mark and back below half of it.
  void count_in(state& s, std::uint64_t bytes);
  void count_out(state& s, std::uint64_t bytes);
  // Releases everything queued, ready and in flight; with only_ticket, only while ticket's batch is in flight.
  void drop(bool only_ticket, std::uint64_t ticket);
  void announce(const std::vector<filter_ptr>& joined) const;

  const limits limits_;
  owner_iface& owner_;
  // Any owner call may come back and free or remake it: no reference to it is held across one.
  std::unique_ptr<state> state_;
  // Counts resets: a completion of a batch from before the last reset must not end the write of a later one. Kept
  // outside the state, so a ticket stays stale across the state's release; 61 bits never wrap in practice and leave
  // room for the backlog flags.
  std::uint64_t ticket_ : 61;
  // The backlog state as it stands and as last told, kept outside too: the telling goes on across calls that free the
  // state, and a mark of 1 stays over even once nothing is left (nothing is below half of it).
  std::uint64_t over_ : 1;
  std::uint64_t told_over_ : 1;
  std::uint64_t telling_ : 1;
};

}  // namespace io
