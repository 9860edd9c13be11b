#include "io/proto/transformation_layer.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "io/discovery/discovery_layer.h"
#include "io/transport_fixture.h"
#include "support/run_on.h"

namespace {

using io::request_queue;
using io::transformation_layer;
using transport_test::generous;

// The layer above: what came up, and the connection's end.
class sink_t : public io::transformation_layer_events {
 public:
  void on_connected(const boost::system::error_code&) override {}
  void on_disconnected() override {
    change([&] { ++disconnects_; });
  }
  void on_data_arrived(request_queue& data) override {
    std::string bytes;
    for (boost::asio::const_buffer b : data) bytes.append(static_cast<const char*>(b.data()), b.size());
    change([&] { received_ += bytes; });
  }
  void on_error(const char* what) override {
    change([&] { errors_.push_back(what); });
  }

  bool wait_disconnected() {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, generous, [&] { return disconnects_ > 0; });
  }

 private:
  template <typename Change>
  void change(Change c) {
    std::lock_guard<std::mutex> guard(mutex_);
    c();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int disconnects_ = 0;
  std::string received_;
  std::vector<std::string> errors_;
};

// Passes bytes through unchanged until it meets its trigger text, which it refuses.
class failing_filter_t : public transformation_layer::outcoming_filter {
 public:
  explicit failing_filter_t(std::string trigger) : trigger_(std::move(trigger)) {}
  request_queue process(request_queue& in) override {
    request_queue out;
    for (request_queue::request* r = in.head(); r; r = r->next()) {
      boost::asio::const_buffer b = r->const_buffer();
      const std::string text(static_cast<const char*>(b.data()), b.size());
      if (text == trigger_) throw std::runtime_error("boom");
      out.append(request_queue::from_cloned_data(text.data(), text.size(), request_queue::callback_type()));
    }
    return out;
  }
  request_queue flush() override { return request_queue(); }
  const char* name() const override { return "failing filter"; }

 private:
  std::string trigger_;
};

class transformation_fixture : public transport_test::transport_fixture {
 protected:
  void attach_layer() {
    layer = transformation_layer::create(pool.io_service(), io::transformation_layer_options());
    layer->set_events(sink);
    layer->attach(peer.connect_and_hand_over(pool.io_service()));
  }

  request_queue tracked(const std::string& text, int id) {
    return request_queue::from_cloned_data(text.data(), text.size(), done.of(id));
  }

  transport_test::scripted_peer_t<boost::asio::ip::tcp> peer{transport_test::tcp4_kind::listen_at()};
  transport_test::completions_t done;
  boost::shared_ptr<sink_t> sink = boost::make_shared<sink_t>();
  boost::shared_ptr<transformation_layer> layer;
};

TEST_F(transformation_fixture, a_filter_failing_in_send_drops_the_output_and_the_link_and_reaches_the_caller) {
  attach_layer();
  layer->add_outcoming_filter(boost::make_shared<failing_filter_t>("bad"));
  // On the strand the send runs inline, so its caller is the one that meets the failure.
  EXPECT_THROW(test_support::run_on(layer->strand(), [&] { layer->send(tracked("bad", 1)); }), std::runtime_error);
  ASSERT_TRUE(done.wait_runs(1));
  EXPECT_EQ(std::vector<std::string>{"1:unsent"}, done.runs());
  EXPECT_TRUE(peer.read_until_closed());
  EXPECT_TRUE(sink->wait_disconnected());
}

TEST_F(transformation_fixture, a_filter_failing_after_a_write_is_logged_and_drops_the_link) {
  attach_layer();
  layer->add_outcoming_filter(boost::make_shared<failing_filter_t>("bad"));
  // The peer reads nothing yet, so this write stays in flight and the next request waits behind it.
  layer->send(tracked(std::string(4 * 1024 * 1024, 'x'), 1));
  layer->send(tracked("bad", 2));
  EXPECT_TRUE(peer.read_until_closed());
  ASSERT_TRUE(done.wait_runs(2));
  EXPECT_EQ("2:unsent", done.runs().back());
  EXPECT_TRUE(wait_for_log(": Cannot process more requests because of "));
  EXPECT_GE(log.find_ending("  boom"), 0);
  EXPECT_TRUE(sink->wait_disconnected());
}

}  // namespace
