#include "io/proto/alive_sender.h"

#include <boost/asio/bind_executor.hpp>
#include <utility>

#include "io/detail/weak_binder.h"
#include "io/proto/cmd_builder.h"

namespace io {
namespace proto {

boost::shared_ptr<alive_sender> alive_sender::create(boost::asio::io_context& io_service, const std::string& name,
                                                     sender_type sender, const boost::posix_time::time_duration& period,
                                                     const strand_ptr& strand) {
  boost::shared_ptr<alive_sender> self(new alive_sender(io_service, name, std::move(sender), period, strand));
  self->arm();
  return self;
}

alive_sender::alive_sender(boost::asio::io_context& io_service, const std::string& name, sender_type sender,
                           const boost::posix_time::time_duration& period, const strand_ptr& strand)
    : timer_(io_service), name_(name), sender_(std::move(sender)), period_(period), strand_(strand) {}

alive_sender::~alive_sender() {
  // The wait reaches this object only weakly: it completes as aborted and finds nothing.
  boost::system::error_code ignored;
  timer_.cancel(ignored);
}

void alive_sender::set_received(std::uint64_t value) {
  received_.exchange(value);
}

void alive_sender::set_rate(std::uint64_t value) {
  rate_.exchange(value);
}

void alive_sender::arm() {
  timer_.expires_from_now(period_);
  auto on_timer = detail::make_weak_binder(&alive_sender::on_timer, weak_from_this());
  if (strand_)
    timer_.async_wait(boost::asio::bind_executor(*strand_, std::move(on_timer)));
  else
    timer_.async_wait(std::move(on_timer));
}

void alive_sender::on_timer(const boost::system::error_code& error) {
  // A cancelled wait never gets here (the binder finds the object gone); a failed one would fail again, so it ends.
  if (error) return;
  // Armed before sending: a sender that throws leaves this completion, and the next period still comes.
  arm();
  sender_(cmd_builder_t("ALIVE", false).param(received_).param(rate_).param(name_).finish());
}

}  // namespace proto
}  // namespace io
