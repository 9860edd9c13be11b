/*
 * Records what one explorer probe reports: each answer found, the end code, and an ordered list of
 * events that marks calls arriving after the end, so tests can check the count and order of
 * callbacks. Each handler holds the shared pointer it is given, keeping the recorder alive for
 * calls that come after the test let go of it. One mutex guards every field, and a condition
 * variable wakes wait_done.
 */
#pragma once

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "io/discovery/explorer.h"
#include "tests/io_discovery/wait.h"

namespace discovery_test {

// What one probe reported, in order; its handlers share it, so late calls find it alive.
class explore_recorder {
 public:
  static boost::shared_ptr<explore_recorder> create() { return boost::make_shared<explore_recorder>(); }

  io::discovery::explorer::found_handler on_found(const boost::shared_ptr<explore_recorder>& self) {
    return [self](const io::discovery::explorer::record& answer) {
      std::lock_guard<std::mutex> guard(self->mutex_);
      self->found_.push_back(answer);
      // An answer delivered after the done handler ran is marked as such.
      self->events_.push_back(self->done_ ? "found after done" : "found");
    };
  }

  io::discovery::explorer::done_handler on_done(const boost::shared_ptr<explore_recorder>& self) {
    return [self](const boost::system::error_code& code) {
      std::lock_guard<std::mutex> guard(self->mutex_);
      self->events_.push_back(self->done_ ? "done again" : "done");
      // Set after the label, so a second done is marked "done again" and its code replaces the
      // first.
      self->done_ = code;
      self->changed_.notify_all();
    };
  }

  // The end code, or none within the bound.
  boost::optional<boost::system::error_code> wait_done() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, generous, [this] { return done_.has_value(); });
    // Empty when no done came within the bound.
    return done_;
  }

  std::vector<io::discovery::explorer::record> found() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return found_;
  }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<io::discovery::explorer::record> found_;
  boost::optional<boost::system::error_code> done_;
  std::vector<std::string> events_;
};

}  // namespace discovery_test
