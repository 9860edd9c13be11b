#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "io/detail/loop_timers.h"
#include "io/proto/progress_watcher_iface.h"
#include "io/request_queue.h"
#include "io/strand.h"

namespace io {
namespace proto {

// Tells the peer every period that this side is alive and how far the body it streams has come: "ALIVE <received>
// <rate> <name>". Runs until its last owner releases it; a pending wait does not keep it.
class alive_sender : public progress_watcher_iface,
                     public boost::enable_shared_from_this<alive_sender>,
                     boost::noncopyable {
 public:
  // Hands a finished command to a text protocol layer.
  typedef boost::function<void(request_queue)> sender_type;

  // The first command leaves one period from now, each next one a period after the previous. With a strand, the
  // timer completes there, so the sender runs on the strand of the link it writes to.
  static boost::shared_ptr<alive_sender> create(boost::asio::io_context& io_service, const std::string& name,
                                                sender_type sender, const boost::posix_time::time_duration& period,
                                                const strand_ptr& strand = strand_ptr());
  ~alive_sender() override;

  // Any thread: the figures are read by the timer completion on an I/O thread.
  void set_received(std::uint64_t value) override;
  void set_rate(std::uint64_t value) override;

 private:
  alive_sender(boost::asio::io_context& io_service, const std::string& name, sender_type sender,
               const boost::posix_time::time_duration& period, const strand_ptr& strand);

  void arm();
  void on_timer(const boost::system::error_code& error);

  deadline_timer_t timer_;
  const std::string name_;
  const sender_type sender_;
  const boost::posix_time::time_duration period_;
  const strand_ptr strand_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> rate_{0};
};

}  // namespace proto
}  // namespace io
