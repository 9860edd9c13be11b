#include "io/detail/strand_hop.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

namespace {

struct record_t {
  int calls = 0;
  bool on_strand = false;
  boost::system::error_code seen;
  // Whether the object was gone, and whether that happened on its strand.
  bool destroyed = false;
  bool destroyed_on_strand = false;
};

struct waiter_t {
  io::strand_ptr strand_;
  record_t& record;

  waiter_t(boost::asio::io_context& loop, record_t& to) : strand_(io::make_strand(loop)), record(to) {}
  ~waiter_t() {
    record.destroyed = true;
    record.destroyed_on_strand = strand_->running_in_this_thread();
  }

  io::strand_type& strand() { return *strand_; }
  void on_ready(const boost::system::error_code& error) {
    ++record.calls;
    record.on_strand = strand_->running_in_this_thread();
    record.seen = error;
  }
};

typedef io::detail::strand_hop<waiter_t, &waiter_t::on_ready> hop_t;

// The hop completes off the strand, as a wait does on the loop; whether the call reaches the object is decided on the
// strand, by the owners left there.
TEST(strand_hop, calls_on_the_strand_only_while_another_owner_holds_the_object) {
  struct case_t {
    const char* name;
    bool drop_before_completion;
    bool drop_while_queued;
  };
  const case_t cases[] = {
      {"kept", false, false},
      {"let go while the call waits for the strand", false, true},
      {"let go before the wait completed", true, false},
  };
  for (const case_t& each : cases) {
    SCOPED_TRACE(each.name);
    boost::asio::io_context loop;
    record_t record;
    boost::shared_ptr<waiter_t> owner = boost::make_shared<waiter_t>(loop, record);
    const hop_t hop{boost::weak_ptr<waiter_t>(owner)};

    if (each.drop_before_completion) owner.reset();
    // Not inside the loop: the call is queued for the strand.
    hop(boost::asio::error::operation_aborted);
    if (each.drop_while_queued) {
      owner.reset();
      // The queued call holds it until it runs, so it goes on the strand.
      EXPECT_FALSE(record.destroyed);
    }
    loop.run();

    EXPECT_EQ(record.calls, owner ? 1 : 0);
    EXPECT_EQ(record.destroyed, !owner);
    if (owner) {
      EXPECT_TRUE(record.on_strand);
      EXPECT_EQ(record.seen, boost::asio::error::operation_aborted);
    }
    if (each.drop_while_queued) {
      EXPECT_TRUE(record.destroyed_on_strand);
    }
  }
}

}  // namespace
