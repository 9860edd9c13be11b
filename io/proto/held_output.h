#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/proto/transformation_filters.h"
#include "io/request_queue.h"

namespace io {
namespace proto {

// What a link is asked to send while a command streams into it from the other link, kept in the order it was asked
// for until the command's last byte is out: nothing may land between a streamed header and its body's end.
class held_output_t : boost::noncopyable {
 public:
  // Entries after which the link is no longer read until the stream ends: most of what is held answers the link's
  // own peer ("PONG", cache answers), so holding its reads holds the queue near this. The keep-alive and the cache's
  // answers to requests already taken add at most a few beyond it.
  static constexpr std::size_t reading_bound = 32;

  enum class op : std::uint8_t { send, send_raw, send_and_disable_parser, send_and_add_filter, add_filter, end_output };

  struct entry_t {
    op kind;
    // The output was framed when it was asked for: a framed command that finds the link raw once its turn comes
    // (the stream switched it) is dropped, as it would have been refused had it come after the switch.
    bool framed;
    request_queue data;
    outcoming_filter_ptr filter;
  };

  // True when the entry reaches the reading bound.
  bool hold(entry_t&& entry);
  std::vector<entry_t> take();

 private:
  std::vector<entry_t> entries_;
};

}  // namespace proto
}  // namespace io
