#include "io/proto/write_gather.h"

#include <boost/shared_ptr.hpp>
#include <utility>

#include "io/proto/transformation_layer.h"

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
  for (const boost::weak_ptr<transformation_layer>& link : joined_)
    if (const boost::shared_ptr<transformation_layer> alive = link.lock()) alive->write_gathered();
}

bool write_gather::join(boost::weak_ptr<transformation_layer> link) {
  if (!open_gather) return false;
  open_gather->joined_.push_back(std::move(link));
  return true;
}

}  // namespace io
