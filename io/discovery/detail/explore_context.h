#pragma once

// The running probe behind io::discovery::explorer::explore, over the datagram socket S of one family.

#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "io/detail/loop_timers.h"
#include "io/detail/weak_binder.h"
#include "io/discovery/detail/stream_endpoint_of.h"
#include "io/discovery/explorer.h"
#include "kern/exception.h"
#include "kern/logger.h"
#include "kern/trace_frame.h"

namespace io::discovery::detail {

// The longest answer read; a longer datagram ends the listening.
constexpr std::size_t answer_limit = 256;

template <typename S>
class explore_context : public boost::enable_shared_from_this<explore_context<S>> {
 public:
  using socket_type = S;
  using endpoint_type = typename S::endpoint_type;

  // The one receive record, held by the pending receive and reused by every later one.
  struct incoming_data {
    endpoint_type sender;
    // One spare byte shows a datagram longer than the limit, which Linux would cut silently.
    char data[answer_limit + 1];
  };

  static boost::shared_ptr<explore_context> create(boost::asio::io_context& loop, const explorer::settings& settings,
                                                   const boost::shared_ptr<S>& socket, const endpoint_type& target,
                                                   const explorer::found_handler& found,
                                                   const explorer::done_handler& done) {
    return boost::shared_ptr<explore_context>(new explore_context(loop, settings, socket, target, found, done));
  }

  // The first request and the first wait. Locked, because a short timeout can complete before this returns.
  void start() {
    TRACE_FRAME();
    boost::lock_guard<boost::mutex> guard(mutex_);
    try {
      start_time_ = boost::posix_time::microsec_clock::local_time();
      send_request();
      arm_timer();
      start_receive(make_incoming_data());
    } catch (...) {
      // The caller hears of the failure through the exception alone; an armed wait must end unheard.
      found_.clear();
      done_.clear();
      boost::system::error_code ignored;
      timer_.cancel(ignored);
      throw;
    }
  }

 private:
  explore_context(boost::asio::io_context& loop, const explorer::settings& settings, const boost::shared_ptr<S>& socket,
                  const endpoint_type& target, const explorer::found_handler& found, const explorer::done_handler& done)
      : settings_(settings), socket_(socket), target_(target), found_(found), done_(done), timer_(loop) {
    // Requests may go to a broadcast address: the IPX "this host" node is carried by one.
    socket_->set_option(boost::asio::socket_base::broadcast(true));
    if (settings_.retries == 0) THROW_BUG("retries count in settings cannot be zero");
  }

  boost::shared_ptr<incoming_data> make_incoming_data() const {
    boost::shared_ptr<incoming_data> incoming = boost::make_shared<incoming_data>();
    // A NetBIOS sender keeps the name it maps from and the protocol number: start from the target's.
    incoming->sender = target_;
    return incoming;
  }

  // Caller holds mutex_.
  void send_request() {
    --settings_.retries;
    LOG_TRACE("[Discovery/Explorer] Send request to %s, %u attemps left", io::detail::to_string(target_).c_str(),
              static_cast<unsigned>(settings_.retries));
    socket_->send_to(boost::asio::buffer(settings_.request), target_, 0);
  }

  // Caller holds mutex_. The wait keeps the probe alive until it has run.
  void arm_timer() {
    using namespace boost::placeholders;
    timer_.expires_from_now(settings_.timeout);
    timer_.async_wait(boost::bind(&explore_context::on_timer, this->shared_from_this(), _1));
  }

  void on_timer(const boost::system::error_code& code) {
    TRACE_FRAME();
    boost::system::error_code result;
    {
      boost::lock_guard<boost::mutex> guard(mutex_);
      // Cancelled by the first answer, or expired just as it came: both end the probe.
      if (!code && settings_.retries != 0 && !server_found_) {
        arm_timer();
        send_request();
        return;
      }
      close_socket();
      result = server_found_ ? boost::system::error_code() : code;
      // An answer still being delivered calls done once it has returned.
      if (deliveries_ != 0) {
        deferred_done_ = result;
        return;
      }
    }
    if (done_) done_(result);
  }

  // Caller holds mutex_. A failed close still ends the probe: the layer waits for done.
  void close_socket() {
    if (!socket_->is_open()) return;
    boost::system::error_code error;
    socket_->close(error);
    if (error) LOG_DEBUG("[Discovery/Explorer] Cannot close socket because of %s", error.message().c_str());
  }

  // Caller holds mutex_. The receive does not keep the probe alive: once the last wait has run it finds no one.
  void start_receive(const boost::shared_ptr<incoming_data>& incoming) {
    using namespace boost::placeholders;
    socket_->async_receive_from(
        boost::asio::buffer(incoming->data), incoming->sender,
        boost::bind(io::detail::make_weak_binder(&explore_context::on_answer, this->shared_from_this()), incoming, _1,
                    _2));
  }

  void on_answer(boost::shared_ptr<incoming_data> incoming, boost::system::error_code error, std::size_t size) {
    TRACE_FRAME();
    boost::optional<explorer::record> answer;
    bool listen_on = false;
    {
      boost::lock_guard<boost::mutex> guard(mutex_);
      if (!error && size > answer_limit) error = boost::asio::error::message_size;
      // Also the end of the probe: closing the socket completes the pending receive with an error.
      if (error) {
        LOG_DEBUG("[Discovery/Explorer] Stopped listening because of %s", error.message().c_str());
        return;
      }
      LOG_TRACE("[Discovery/Explorer] Recieved answer from %s", io::detail::to_string(incoming->sender).c_str());
      answer = explorer::record{stream_endpoint_of(incoming->sender),
                                boost::posix_time::microsec_clock::local_time() - start_time_,
                                std::string(incoming->data, size)};
      if (settings_.stop_on_first_answer) {
        LOG_DEBUG("[Discovery/Explorer] Stopped listening because server has found");
        server_found_ = true;
        timer_.cancel();
      } else {
        listen_on = true;
      }
      ++deliveries_;
    }
    deliver(*answer, listen_on ? incoming : nullptr);
  }

  // Outside the lock, so that found may take its own. The next receive starts only after found has returned, so
  // answers reach found one at a time and in order; done waits for the delivery in progress.
  void deliver(const explorer::record& answer, const boost::shared_ptr<incoming_data>& listen_on) {
    try {
      if (found_) found_(answer);
    } catch (...) {
      end_delivery(listen_on);
      throw;
    }
    end_delivery(listen_on);
  }

  void end_delivery(const boost::shared_ptr<incoming_data>& listen_on) {
    boost::optional<boost::system::error_code> result;
    {
      boost::lock_guard<boost::mutex> guard(mutex_);
      // A probe that ended meanwhile has closed its socket: nothing more to hear.
      if (listen_on && socket_->is_open()) start_receive(listen_on);
      if (--deliveries_ == 0) result.swap(deferred_done_);
    }
    if (result && done_) done_(*result);
  }

  // retries counts the requests still to send, down under mutex_.
  explorer::settings settings_;
  boost::mutex mutex_;
  boost::shared_ptr<S> socket_;
  endpoint_type target_;
  explorer::found_handler found_;
  explorer::done_handler done_;
  deadline_timer_t timer_;
  boost::posix_time::ptime start_time_;
  bool server_found_ = false;
  // An answer handed to found and not yet returned holds done back.
  unsigned deliveries_ = 0;
  boost::optional<boost::system::error_code> deferred_done_;
};

}  // namespace io::discovery::detail
