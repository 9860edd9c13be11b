#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <future>
#include <utility>

namespace io {

// What serialises the handlers of one link, or of the links a caller chooses to run together. Each strand has an
// implementation of its own: the older io_context::strand hashed its strands onto a small shared set, so a slow
// handler of one connection could hold up unrelated ones.
typedef boost::asio::strand<boost::asio::io_context::executor_type> strand_type;
typedef boost::shared_ptr<strand_type> strand_ptr;

inline strand_ptr make_strand(boost::asio::io_context& loop) {
  return boost::make_shared<strand_type>(loop.get_executor());
}

// Runs work(self) at once when called on strand, else posts it there with self kept alive until it has run: the one
// way a call from another thread reaches what a link keeps. True when it ran at once.
template <typename Self, typename Work>
bool run_on_strand(strand_type& strand, Self& self, Work&& work) {
  if (strand.running_in_this_thread()) {
    work(self);
    return true;
  }
  boost::asio::post(strand,
                    [keep = self.shared_from_this(), work = std::forward<Work>(work)]() mutable { work(*keep); });
  return false;
}

// What read returns when run on strand: at once there, else the calling thread waits for the strand's answer. Never
// from a handler of the strand's own pool, whose thread it would hold.
template <typename Read>
auto answer_on(strand_type& strand, Read&& read) -> decltype(read()) {
  if (strand.running_in_this_thread()) return read();
  std::promise<decltype(read())> answer;
  boost::asio::post(strand, [&answer, &read] { answer.set_value(read()); });
  return answer.get_future().get();
}

}  // namespace io
