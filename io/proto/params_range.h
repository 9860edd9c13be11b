#pragma once

#include <boost/range/iterator_range_core.hpp>

namespace io {
namespace proto {

// The raw parameter text of a received header, inside the text layer's header buffer.
typedef boost::iterator_range<const char*> params_range;

}  // namespace proto
}  // namespace io
