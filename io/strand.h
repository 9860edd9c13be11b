#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdio>
#include <cstdlib>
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

// Runs work(object) on strand while another owner still holds the object, and lets the caller's hold go there
// first: a hold taken on another thread may turn out to be the last one, and the object's teardown belongs to its
// strand.
template <typename T, typename Work>
void post_holding(strand_type& strand, boost::shared_ptr<T>&& held, Work&& work) {
  boost::asio::post(strand, [held = std::move(held), work = std::forward<Work>(work)]() mutable {
    const boost::weak_ptr<T> object = held;
    held.reset();
    if (const boost::shared_ptr<T> alive = object.lock()) work(*alive);
  });
}

// Lets a hold taken off the strand go on the strand, where the object's teardown belongs: it may be the last one.
template <typename T>
void release_on(strand_type& strand, boost::shared_ptr<T>&& held) {
  boost::asio::post(strand, [held = std::move(held)]() mutable { held.reset(); });
}

// What a call that must run on its strand does when it comes from elsewhere, before the process ends: tests set one
// that throws, so that such a call fails at once and visibly. Null: a line on standard error.
typedef void (*off_strand_hook)(const char* where);

inline std::atomic<off_strand_hook>& off_strand_failure() {
  static std::atomic<off_strand_hook> hook{nullptr};
  return hook;
}

// A strand-only call was made off its strand: a caller skipped the post onto the strand, and whatever it touches
// races the strand's own handlers. Never rerouted: the caller is what needs mending.
inline void fail_off_strand(const char* where) {
  if (const off_strand_hook hook = off_strand_failure().load()) hook(where);
  std::fprintf(stderr, "%s: called off its strand\n", where);
  std::abort();
}

}  // namespace io

// At the top of every method that must run on its link's strand. Checked in every build but Release (CMake sets
// VELMOD_STRAND_CHECKS), where it costs nothing: the expression is not even evaluated there. IO_ON_STRAND_IF takes
// the answer of an object that knows its strand.
#if VELMOD_STRAND_CHECKS
#define IO_ON_STRAND_IF(on_strand)                                                      \
  do {                                                                                  \
    if (!(on_strand)) ::io::fail_off_strand(__FILE__ ": " IO_STRAND_TEXT_OF(__LINE__)); \
  } while (false)
#define IO_STRAND_TEXT_OF(line) IO_STRAND_TEXT(line)
#define IO_STRAND_TEXT(line) #line
#else
#define IO_ON_STRAND_IF(on_strand) \
  do {                             \
  } while (false)
#endif
#define IO_ON_STRAND(strand) IO_ON_STRAND_IF((strand).running_in_this_thread())
