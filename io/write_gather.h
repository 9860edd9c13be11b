#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace io {

// What one handler of a strand makes ready together leaves together. While a gather is open on the thread, a link
// whose output is idle queues what it is given and joins the gather instead of starting its write at once; the
// outermost gather starts every joined write as it closes, in the order they joined. So the commands that a burst of
// reads produced, an acknowledgement and the request behind it, a header and its body go out in one write per link
// rather than in one write each, without any wait: the writes start before the handler returns.
//
// Only the handlers of one strand run on the thread while the gather is open (another strand's are posted, never run
// inline), so every link that joins belongs to the strand that opened it.
class write_gather : boost::noncopyable {
 public:
  // Starts the write of what the output queued meanwhile; reports its own failures, never throws.
  typedef void (*write_type)(void* output) noexcept;

  write_gather();
  ~write_gather();

  // True when a gather is open on this thread: the output joined it, and write runs on it as the gather closes
  // while the output lives.
  template <typename Output>
  static bool join(const boost::weak_ptr<Output>& output, write_type write) {
    return join_erased(boost::weak_ptr<void>(output), write);
  }

 private:
  static bool join_erased(boost::weak_ptr<void> output, write_type write);

  struct joined_t {
    boost::weak_ptr<void> output;
    write_type write;
  };
  // Null for the outermost gather; an inner one leaves the writes to it.
  write_gather* const outer_;
  // A pair has two links, so two is the usual most.
  boost::container::small_vector<joined_t, 2> joined_;
};

}  // namespace io
