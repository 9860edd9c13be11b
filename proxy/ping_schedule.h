#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>

#include "io/detail/deadline_schedule.h"

namespace cln_side {

class layer_t;

// The next keep-alive moment of every agent link of a listener, under one timer. Its links share the period, so
// none keeps it.
class ping_schedule_t : public io::detail::deadline_schedule<layer_t> {
 public:
  typedef std::chrono::milliseconds period_type;

  // The period as the layer options give it.
  static period_type period_of(const boost::posix_time::time_duration& period) {
    return period_type(period.total_milliseconds());
  }

  static boost::shared_ptr<ping_schedule_t> create(boost::asio::io_context& loop, period_type period) {
    return boost::make_shared<ping_schedule_t>(loop, period);
  }
  ping_schedule_t(boost::asio::io_context& loop, period_type period) : deadline_schedule(loop), period_(period) {}

  period_type period() const { return period_; }

 private:
  const period_type period_;
};

}  // namespace cln_side
