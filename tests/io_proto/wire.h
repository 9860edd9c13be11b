#pragma once

#include <string>
#include <vector>

#include "io/request_queue.h"

// The bytes of a queue as they would go on the wire.
inline std::string wire_of(const io::request_queue& queue) {
  std::string text;
  for (boost::asio::const_buffer b : queue) text.append(static_cast<const char*>(b.data()), b.size());
  return text;
}

// Which requests of a queue carry a completion, front to back.
inline std::vector<bool> completions_of(const io::request_queue& queue) {
  std::vector<bool> marks;
  for (const io::request_queue::request* r = queue.head(); r; r = r->next()) marks.push_back(r->has_callback());
  return marks;
}
