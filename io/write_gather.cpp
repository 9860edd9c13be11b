#include "io/write_gather.h"

#include <utility>

namespace io {

namespace {

// The outermost gather open on this thread: a handler's stack object, never owned here.
thread_local write_gather* open_gather = nullptr;

}  // namespace

write_gather::write_gather() : outer_(open_gather) {
  if (!outer_) open_gather = this;
}

write_gather::~write_gather() {
  if (outer_) return;
  // Closed before the writes start: whatever they set off writes at once.
  open_gather = nullptr;
  for (const joined_t& joined : joined_)
    if (const boost::shared_ptr<void> alive = joined.output.lock()) joined.write(alive.get());
}

bool write_gather::join_erased(boost::weak_ptr<void> output, write_type write) {
  if (!open_gather) return false;
  open_gather->joined_.push_back(joined_t{std::move(output), write});
  return true;
}

}  // namespace io
