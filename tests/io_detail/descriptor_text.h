/*
 * Renders server descriptors as comparable test text: describe formats one descriptor of any
 * template arguments, and the variant overload dispatches through describe_visitor to that same
 * template, so every alternative of server_descriptor_variant gets the same layout.
 */
#pragma once

// A server descriptor as one text: "name|local", then "|discovery endpoint" and "|multicast group" when present.

#include <boost/variant/apply_visitor.hpp>
#include <boost/variant/static_visitor.hpp>
#include <string>

#include "io/detail/endpoint_variant.h"
#include "io/detail/server_descriptor.h"

namespace io_detail_test {

template <typename S, typename D>
std::string describe(const io::server_descriptor<S, D>& descriptor) {
  std::string text = descriptor.name + "|" + io::detail::to_string(descriptor.local);
  if (descriptor.discovery) {
    text += "|" + io::detail::to_string(descriptor.discovery->endpoint);
    // The group is appended only inside a present discovery, so it never appears without the
    // discovery endpoint before it.
    if (descriptor.discovery->multicast_group)
      text += "|" + io::detail::to_string(*descriptor.discovery->multicast_group);
  }
  return text;
}

struct describe_visitor : boost::static_visitor<std::string> {
  template <typename Descriptor>
  std::string operator()(const Descriptor& descriptor) const {
    return describe(descriptor);
  }
};

inline std::string describe(const io::server_descriptor_variant& descriptor) {
  return boost::apply_visitor(describe_visitor(), descriptor);
}

}  // namespace io_detail_test
