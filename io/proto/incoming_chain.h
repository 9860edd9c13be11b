#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/proto/transformation_filters.h"
#include "io/request_queue.h"

namespace io {

// The incoming side of a transformation layer: arriving bytes pass the decoding filters from the last added to the
// first, on the link's strand. It remembers how much of the chain a chunk went through, so that bytes the layer above
// hands back after a filter joined in the middle of that chunk go through the new filters only. Each filter gives at
// most about the output limit per call and holds back the rest of its input, so one compressed chunk never turns
// into an unbounded amount of decoded bytes at once. Decoded bytes the layer above left untaken (it stopped at a
// command boundary as its link paused) wait here too, ahead of whatever the filters give next.
class incoming_chain : boost::noncopyable {
 public:
  typedef incoming_filter_ptr filter_ptr;

  // 0: no limit.
  explicit incoming_chain(std::size_t output_limit = 0) : output_limit_(output_limit) {}

  void add(const filter_ptr& filter);
  // Empties the chain and drops the bytes kept.
  void clear();
  std::size_t size() const;

  // Decoded bytes that go up again, before anything decoded later and through none of the filters.
  void keep(request_queue&& decoded);
  bool keeps() const { return state_ && !state_->kept.empty(); }
  std::uint64_t kept_size() const { return state_ ? state_->kept.size() : 0; }
  request_queue take_kept();

  // Decodes data in place through the whole chain; through stores how many filters it passed. False when a filter
  // needs more input: nothing is left to hand up. Throws what the filters throw.
  bool decode(request_queue& data, std::size_t& through);
  // Decodes data through the filters that joined since it passed through the first ones. False when none joined
  // (data is left as it was) or when they need more input.
  bool decode_joined(request_queue& data, std::size_t& through);
  // A filter holds input or output back: decode with an empty queue goes on with it.
  bool holds_input() const;
  // A filter has taken input that has not decoded to its end.
  bool inside_unit() const;

 private:
  // The filters from the newest down to index first.
  bool run(request_queue& data, std::size_t first);

  struct state_t {
    std::vector<filter_ptr> filters;
    request_queue kept;
  };
  // Frees the state once it holds neither filters nor bytes.
  void release_if_empty();

  const std::size_t output_limit_;
  // Made with the first filter or the first bytes kept: every link holds a chain, and most never decode or keep
  // anything.
  std::unique_ptr<state_t> state_;
};

}  // namespace io
