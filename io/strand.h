#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace io {

// What serialises the handlers of one link, or of the links a caller chooses to run together. Each strand has an
// implementation of its own: the older io_context::strand hashed its strands onto a small shared set, so a slow
// handler of one connection could hold up unrelated ones.
typedef boost::asio::strand<boost::asio::io_context::executor_type> strand_type;
typedef boost::shared_ptr<strand_type> strand_ptr;

inline strand_ptr make_strand(boost::asio::io_context& loop) {
  return boost::make_shared<strand_type>(loop.get_executor());
}

}  // namespace io
