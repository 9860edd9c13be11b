#include "bench/relay_pair.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/weak_ptr.hpp>
#include <utility>

#include "io/proto/text_protocol_layer.h"
#include "io/proto/text_protocol_layer_events.h"

namespace bench {

using io::proto::text_protocol_layer;

// The events of one side. It holds the pair weakly: the pair keeps the layers, which keep their sinks.
class relay_pair::side : public io::proto::text_protocol_layer_events {
 public:
  side(const boost::shared_ptr<relay_pair>& pair, bool agent) : pair_(pair), agent_(agent) {}

  void on_connected(const boost::system::error_code& code) override {
    boost::shared_ptr<relay_pair> pair = pair_.lock();
    if (!pair) return;
    if (code)
      pair->close();
    else
      pair->on_server_connected();
  }
  void on_disconnected() override {
    if (boost::shared_ptr<relay_pair> pair = pair_.lock()) pair->close();
  }
  void on_command_header(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                         const io::proto::params_range&) override {}
  void on_command(std::uint32_t, const std::string&, const boost::optional<std::uint64_t>&,
                  const io::proto::params_range&, std::vector<char>&) override {}
  void on_body_progress(std::uint64_t, std::uint64_t) override {}
  void on_violation(const char*) override {}

  void on_input_ended() override {
    if (boost::shared_ptr<relay_pair> pair = pair_.lock()) pair->on_input_ended(agent_);
  }
  void on_output_ended() override {
    if (boost::shared_ptr<relay_pair> pair = pair_.lock()) pair->on_output_ended();
  }

  void on_raw_data(io::request_queue& data) override {
    boost::shared_ptr<relay_pair> pair = pair_.lock();
    if (!pair) return;
    (agent_ ? pair->server_ : pair->agent_)->send(std::move(data));
  }

  // From whichever thread moved the backlog; the pair acts on its strand, in the order the changes came.
  void on_output_backlog(bool over) override {
    boost::shared_ptr<relay_pair> pair = pair_.lock();
    if (!pair) return;
    const bool agent = agent_;
    boost::asio::dispatch(*pair->strand_, [pair, agent, over] { pair->on_backlog(agent, over); });
  }

 private:
  const boost::weak_ptr<relay_pair> pair_;
  const bool agent_;
};

void relay_pair::start(boost::asio::io_context& loop, boost::shared_ptr<accepted_socket> accepted,
                       const std::string& target, relay_pairs& pairs) {
  boost::shared_ptr<relay_pair> pair(new relay_pair(loop, std::move(accepted), pairs));
  pair->wire();
  // Listed before the connect, whose outcome may close the pair on another thread at once.
  pairs.add(pair);
  try {
    pair->server_->connect(target);
  } catch (...) {
    pairs.remove(pair.get());
    throw;
  }
}

namespace {

io::proto::text_protocol_layer_options pair_options() {
  io::proto::text_protocol_layer_options options;
  options.half_close = true;
  return options;
}

}  // namespace

relay_pair::relay_pair(boost::asio::io_context& loop, boost::shared_ptr<accepted_socket> accepted, relay_pairs& pairs)
    : pairs_(pairs),
      accepted_(std::move(accepted)),
      strand_(io::make_strand(loop)),
      agent_(text_protocol_layer::create(loop, pair_options(), strand_)),
      server_(text_protocol_layer::create(loop, pair_options(), strand_)) {}

relay_pair::~relay_pair() = default;

void relay_pair::wire() {
  agent_events_ = boost::make_shared<side>(shared_from_this(), true);
  server_events_ = boost::make_shared<side>(shared_from_this(), false);
  agent_->set_events(agent_events_);
  server_->set_events(server_events_);
  // On the strand, ahead of the connect's outcome there.
  boost::asio::post(*strand_, [agent = agent_, server = server_] {
    agent->disable_parser();
    server->disable_parser();
  });
}

void relay_pair::on_backlog(bool agent_output, bool over) {
  text_protocol_layer& feeding = agent_output ? *server_ : *agent_;
  if (over)
    feeding.pause_reading();
  else
    feeding.resume_reading();
}

void relay_pair::on_input_ended(bool from_agent) {
  (from_agent ? server_ : agent_)->end_output();
}

void relay_pair::on_output_ended() {
  if (++ended_outputs_ == 2) close();
}

// On the pair's strand, like every event of the pair, so no close can meet the socket half taken.
void relay_pair::on_server_connected() {
  if (closed_) return;
  const boost::shared_ptr<accepted_socket> accepted = std::move(accepted_);
  try {
    agent_->attach(accepted);
  } catch (const boost::system::system_error&) {
    // The client left before its server side came up.
    close();
  }
}

void relay_pair::close() {
  if (closed_.exchange(true)) return;
  agent_->disconnect();
  server_->disconnect();
  pairs_.remove(this);
}

void relay_pairs::add(const boost::shared_ptr<relay_pair>& pair) {
  std::lock_guard<std::mutex> guard(mutex_);
  live_.emplace(pair.get(), pair);
}

void relay_pairs::remove(const relay_pair* pair) {
  boost::shared_ptr<relay_pair> leaving;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = live_.find(pair);
    if (found == live_.end()) return;
    leaving = std::move(found->second);
    live_.erase(found);
  }
  // Released outside the lock: the pair's layers go with it.
}

}  // namespace bench
