/*
 * Keeps the filters and the kept bytes in one state made on first use and freed once both are
 * empty, and runs data through the filters from newest to oldest, storing in through how many
 * filters a chunk passed.
 */
#include "io/proto/incoming_chain.h"

#include <utility>

#include "kern/trace_frame.h"

namespace io {

void incoming_chain::add(const filter_ptr& filter) {
  if (!state_) state_ = std::make_unique<state_t>();
  state_->filters.push_back(filter);
}

void incoming_chain::clear() {
  // The chain is empty before its filters go.
  state_.reset();
}

std::size_t incoming_chain::size() const {
  return state_ ? state_->filters.size() : 0;
}

void incoming_chain::keep(request_queue&& decoded) {
  if (decoded.empty()) return;
  if (!state_) state_ = std::make_unique<state_t>();
  state_->kept.append(std::move(decoded));
}

request_queue incoming_chain::take_kept() {
  if (!state_) return request_queue();
  request_queue kept = std::move(state_->kept);
  release_if_empty();
  // The move leaves kept empty, so this frees the state when no filter remains.
  return kept;
}

void incoming_chain::release_if_empty() {
  if (state_ && state_->filters.empty() && state_->kept.empty()) state_.reset();
}

bool incoming_chain::decode(request_queue& data, std::size_t& through) {
  TRACE_FRAME();
  through = size();
  return run(data, 0);
}

bool incoming_chain::decode_joined(request_queue& data, std::size_t& through) {
  TRACE_FRAME();
  if (size() <= through) return false;
  // With three filters when a chunk passed and five now, through is 3: run passes only the filters
  // at indices 4 and 3, then through becomes 5.
  const std::size_t first = through;
  through = size();
  return run(data, first);
}

bool incoming_chain::holds_input() const {
  if (!state_) return false;
  for (const filter_ptr& filter : state_->filters)
    if (filter->holds_input()) return true;
  return false;
}

bool incoming_chain::inside_unit() const {
  if (!state_) return false;
  for (const filter_ptr& filter : state_->filters)
    if (filter->inside_unit()) return true;
  return false;
}

bool incoming_chain::run(request_queue& data, std::size_t first) {
  // Counts down so the newest filter, at index size() - 1, decodes first; first bounds which older
  // ones are skipped.
  for (std::size_t i = size(); i > first; --i) {
    incoming_filter& filter = *state_->filters[i - 1];
    // An older filter may still hold input of its own when a newer one gives nothing.
    if (data.empty() && !filter.holds_input()) continue;
    data = filter.process(std::move(data), output_limit_);
  }
  return !data.empty();
}

}  // namespace io
