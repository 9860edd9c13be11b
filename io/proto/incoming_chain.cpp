#include "io/proto/incoming_chain.h"

#include <utility>

#include "kern/trace_frame.h"

namespace io {

void incoming_chain::add(const filter_ptr& filter) {
  if (!filters_) filters_ = std::make_unique<std::vector<filter_ptr>>();
  filters_->push_back(filter);
}

void incoming_chain::clear() {
  // The chain is empty before its filters go.
  filters_.reset();
}

std::size_t incoming_chain::size() const {
  return filters_ ? filters_->size() : 0;
}

bool incoming_chain::decode(request_queue& data, std::size_t& through) {
  TRACE_FRAME();
  through = size();
  return run(data, 0);
}

bool incoming_chain::decode_joined(request_queue& data, std::size_t& through) {
  TRACE_FRAME();
  if (size() <= through) return false;
  const std::size_t first = through;
  through = size();
  return run(data, first);
}

bool incoming_chain::holds_input() const {
  if (!filters_) return false;
  for (const filter_ptr& filter : *filters_)
    if (filter->holds_input()) return true;
  return false;
}

bool incoming_chain::run(request_queue& data, std::size_t first) {
  for (std::size_t i = size(); i > first; --i) {
    incoming_filter& filter = *(*filters_)[i - 1];
    // An older filter may still hold input of its own when a newer one gives nothing.
    if (data.empty() && !filter.holds_input()) continue;
    data = filter.process(std::move(data), output_limit_);
  }
  return !data.empty();
}

}  // namespace io
