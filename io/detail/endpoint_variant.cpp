/*
 * Turns either endpoint variant into text by visiting whichever alternative it holds and calling
 * that endpoint's own to_string.
 */
#include "io/detail/endpoint_variant.h"

#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>

namespace io::detail {

namespace {

struct text_visitor : boost::static_visitor<std::string> {
  template <typename Endpoint>
  std::string operator()(const Endpoint& endpoint) const {
    // This is resolved per alternative at compile time, so each endpoint type needs a to_string
    // overload visible here.
    return to_string(endpoint);
  }
};

}  // namespace

std::string to_string(const endpoint_variant& endpoint) {
  return boost::apply_visitor(text_visitor(), endpoint);
}
std::string to_string(const stream_endpoint_variant& endpoint) {
  return boost::apply_visitor(text_visitor(), endpoint);
}

}  // namespace io::detail
